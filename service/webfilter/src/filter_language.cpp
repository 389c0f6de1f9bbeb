#include "velnor/webfilter/filter_language.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>

namespace Velnor::NetFilter {
namespace {

constexpr int kOpen = 59, kClose = 60, kEqual = 61, kNotEqual = 62, kLess = 63, kLessEqual = 64,
              kGreater = 65, kGreaterEqual = 66, kNot = 67, kAnd = 68, kOr = 69, kColon = 70,
              kQuestion = 71, kLiteral = 72, kEnd = 73, kConditional = 71;
constexpr int kFieldKinds = 59;
constexpr int kTokenRoom = 384;
constexpr int kTokenLimit = 382;
constexpr int kMaxWord = 31;
constexpr int kDepthBudget = 1023;
constexpr uint16_t kAcceptTarget = 129, kRejectTarget = 130, kFailedMark = 0x8000;
constexpr uint32_t kPoolStorage = 12256, kNodeSize = 32;

struct FilterToken {
    int32_t kind = 0;
    int32_t offset = 0;
    std::array<uint32_t, 4> value{};
};

struct Keyword {
    std::string_view name;
    int kind;
};

// Sorted byte-wise ("ip.DF" before "ip.DstAddr"), searched by binary search.
constexpr auto kKeywords = [] {
    std::array<Keyword, 62> table = {{
        {"icmp", 0}, {"icmp.Body", 1}, {"icmp.Checksum", 2}, {"icmp.Code", 3}, {"icmp.Type", 4},
        {"icmpv6", 5}, {"icmpv6.Body", 6}, {"icmpv6.Checksum", 7}, {"icmpv6.Code", 8},
        {"icmpv6.Type", 9}, {"ip", 10}, {"ip.Checksum", 11}, {"ip.DF", 12}, {"ip.DstAddr", 13},
        {"ip.FragOff", 14}, {"ip.HdrLength", 15}, {"ip.Id", 16}, {"ip.Length", 17}, {"ip.MF", 18},
        {"ip.Protocol", 19}, {"ip.SrcAddr", 20}, {"ip.TOS", 21}, {"ip.TTL", 22}, {"ipv6", 23},
        {"ipv6.DstAddr", 24}, {"ipv6.FlowLabel", 25}, {"ipv6.HopLimit", 26}, {"ipv6.Length", 27},
        {"ipv6.NextHdr", 28}, {"ipv6.SrcAddr", 29}, {"ipv6.TrafficClass", 30}, {"tcp", 31},
        {"tcp.Ack", 32}, {"tcp.AckNum", 33}, {"tcp.Checksum", 34}, {"tcp.DstPort", 35},
        {"tcp.Fin", 36}, {"tcp.HdrLength", 37}, {"tcp.PayloadLength", 38}, {"tcp.Psh", 39},
        {"tcp.Rst", 40}, {"tcp.SeqNum", 41}, {"tcp.SrcPort", 42}, {"tcp.Syn", 43},
        {"tcp.Urg", 44}, {"tcp.UrgPtr", 45}, {"tcp.Window", 46}, {"udp", 47},
        {"udp.Checksum", 48}, {"udp.DstPort", 49}, {"udp.Length", 50},
        {"udp.PayloadLength", 51}, {"udp.SrcPort", 52}, {"true", 53}, {"false", 54},
        {"inbound", 55}, {"outbound", 56}, {"ifIdx", 57}, {"subIfIdx", 58}, {"and", kAnd},
        {"not", kNot}, {"or", kOr},
    }};
    std::sort(table.begin(), table.end(), [](const Keyword& a, const Keyword& b) { return a.name < b.name; });
    return table;
}();

struct FieldInfo {
    int kind;
    int wire;  // -1: never emitted (always folded)
    uint32_t min, max;
    bool foldable;
};

constexpr uint32_t kAll = 0xFFFFFFFF;
// One static leaf per field, ordered by kind.
constexpr std::array<FieldInfo, kFieldKinds> kFields = {{
    {0, 7, 0, 1, true},       {1, 33, 0, kAll, true},   {2, 32, 0, 65535, true},
    {3, 31, 0, 255, true},    {4, 30, 0, 255, true},    {5, 10, 0, 1, true},
    {6, 37, 0, kAll, true},   {7, 36, 0, 65535, true},  {8, 35, 0, 255, true},
    {9, 34, 0, 255, true},    {10, 5, 0, 1, true},      {11, 20, 0, 65535, true},
    {12, 15, 0, 1, true},     {13, 22, 0, kAll, true},  {14, 17, 0, 8191, true},
    {15, 11, 0, 15, true},    {16, 14, 0, 65535, true}, {17, 13, 0, 65535, true},
    {18, 16, 0, 1, true},     {19, 19, 0, 255, true},   {20, 21, 0, kAll, true},
    {21, 12, 0, 255, true},   {22, 18, 0, 255, true},   {23, 6, 0, 1, true},
    {24, 29, 0, kAll, false}, {25, 24, 0, 1048575, true}, {26, 27, 0, 255, true},
    {27, 25, 0, 65535, true}, {28, 26, 0, 255, true},   {29, 28, 0, kAll, false},
    {30, 23, 0, 255, true},   {31, 8, 0, 1, true},      {32, 44, 0, 1, true},
    {33, 41, 0, kAll, true},  {34, 50, 0, 65535, true}, {35, 39, 0, 65535, true},
    {36, 48, 0, 1, true},     {37, 42, 0, 15, true},    {38, 52, 0, 65535, true},
    {39, 45, 0, 1, true},     {40, 46, 0, 1, true},     {41, 40, 0, kAll, true},
    {42, 38, 0, 65535, true}, {43, 47, 0, 1, true},     {44, 43, 0, 1, true},
    {45, 51, 0, 65535, true}, {46, 49, 0, 65535, true}, {47, 9, 0, 1, true},
    {48, 56, 0, 65535, true}, {49, 54, 0, 65535, true}, {50, 55, 0, 65535, true},
    {51, 57, 0, 65535, true}, {52, 53, 0, 65535, true}, {53, -1, 1, 1, true},
    {54, -1, 0, 0, true},     {55, 1, 0, 1, true},      {56, 2, 0, 1, true},
    {57, 3, 0, kAll, true},   {58, 4, 0, kAll, true},
}};

int LookupKeyword(std::string_view word) {
    auto it = std::lower_bound(kKeywords.begin(), kKeywords.end(), word,
                               [](const Keyword& k, std::string_view w) { return k.name < w; });
    return it != kKeywords.end() && it->name == word ? it->kind : -1;
}

const FieldInfo* LookupFieldInfo(int kind) {
    auto it = std::lower_bound(kFields.begin(), kFields.end(), kind,
                               [](const FieldInfo& f, int k) { return f.kind < k; });
    return it != kFields.end() && it->kind == kind ? &*it : nullptr;
}

bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':';
}

bool ParseDecimal(std::string_view w, uint32_t* out) {
    if (w.empty()) return false;
    uint64_t v = 0;
    for (char c : w) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + uint32_t(c - '0');
        if (v > 0xFFFFFFFF) return false;
    }
    *out = uint32_t(v);
    return true;
}

bool ParseHex(std::string_view w, uint32_t* out) {
    if (w.size() >= 2 && w[0] == '0' && w[1] == 'x') w.remove_prefix(2);
    if (w.empty()) return false;
    uint64_t v = 0;
    for (char c : w) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        v = v * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
        if (v > 0xFFFFFFFF) return false;
    }
    *out = uint32_t(v);
    return true;
}

bool ParseIPv4Address(std::string_view w, uint32_t* out) {
    if (std::count(w.begin(), w.end(), '.') != 3) return false;
    uint32_t value = 0;
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        size_t end = std::min(w.find('.', at), w.size());
        std::string_view part = w.substr(at, end - at);
        uint32_t octet = 0;
        if (part.empty() || part.size() > 3 || !ParseDecimal(part, &octet) || octet > 255) return false;
        value = value << 8 | octet;
        at = end + 1;
    }
    *out = value;
    return true;
}

bool ParseIPv6Address(std::string_view w, std::array<uint32_t, 4>* out) {
    if (w == "::" || (w.size() >= 2 && w.substr(w.size() - 2) == "::")) return false;
    size_t gap = w.find("::");
    if (gap != std::string_view::npos && w.find("::", gap + 1) != std::string_view::npos) return false;
    auto groupsOf = [](std::string_view s, std::array<uint16_t, 8>& g, int& n) {
        n = 0;
        if (s.empty()) return true;
        size_t at = 0;
        while (true) {
            size_t end = s.find(':', at);
            std::string_view part = s.substr(at, end == std::string_view::npos ? s.size() - at : end - at);
            if (part.empty() || part.size() > 4 || n == 8) return false;
            uint32_t v = 0;
            for (char c : part) {
                if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
                v = v * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
            }
            g[n++] = uint16_t(v);
            if (end == std::string_view::npos) return true;
            at = end + 1;
        }
    };
    std::array<uint16_t, 8> head{}, tail{}, groups{};
    int nh = 0, nt = 0;
    if (gap == std::string_view::npos) {
        if (!groupsOf(w, head, nh) || nh != 8) return false;
        groups = head;
    } else {
        if (!groupsOf(w.substr(0, gap), head, nh) || !groupsOf(w.substr(gap + 2), tail, nt)) return false;
        if (nh + nt > 7) return false;
        for (int i = 0; i < nh; ++i) groups[i] = head[i];
        for (int i = 0; i < nt; ++i) groups[8 - nt + i] = tail[i];
    }
    for (int i = 0; i < 4; ++i)
        (*out)[3 - i] = uint32_t(groups[2 * i]) << 16 | groups[2 * i + 1];
    return true;
}

// Returns 0 or an error result.
uint64_t Tokenize(const char* text, FilterToken* tokens, int* tokenCount) {
    int count = 0;
    size_t at = 0;
    while (true) {
        while (text[at] != '\0' && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        FilterToken token;
        token.offset = int32_t(at);
        char c = text[at];
        size_t length = 1;
        if (c == '\0') {
            token.kind = kEnd;
            tokens[count] = token;
            *tokenCount = count + 1;
            return 0;
        }
        if (c == '(') token.kind = kOpen;
        else if (c == ')') token.kind = kClose;
        else if (c == '?') token.kind = kQuestion;
        else if (c == '!') {
            if (text[at + 1] == '=') token.kind = kNotEqual, length = 2;
            else token.kind = kNot;
        } else if (c == '=') {
            token.kind = kEqual;
            if (text[at + 1] == '=') length = 2;
        } else if (c == '<') {
            if (text[at + 1] == '=') token.kind = kLessEqual, length = 2;
            else token.kind = kLess;
        } else if (c == '>') {
            if (text[at + 1] == '=') token.kind = kGreaterEqual, length = 2;
            else token.kind = kGreater;
        } else if (c == '&' || c == '|') {
            if (text[at + 1] != c) return FilterResult(FilterError::Lexical, uint32_t(at + 1));
            token.kind = c == '&' ? kAnd : kOr;
            length = 2;
        } else if (c == ':' && text[at + 1] != ':') {
            token.kind = kColon;
        } else {
            if (!IsWordChar(c)) return FilterResult(FilterError::Lexical, uint32_t(at + 1));
            size_t end = at;
            while (IsWordChar(text[end])) ++end;
            // A single colon that ends a word belongs to the next token.
            if (text[end - 1] == ':' && end - at >= 1 && (end - at < 2 || text[end - 2] != ':')) --end;
            length = end - at;
            if (length > size_t(kMaxWord)) return FilterResult(FilterError::Lexical, uint32_t(at));
            std::string_view word(text + at, length);
            if (int kind = LookupKeyword(word); kind >= 0) {
                token.kind = kind;
            } else {
                token.kind = kLiteral;
                if (!ParseDecimal(word, &token.value[0]) && !ParseHex(word, &token.value[0]) &&
                    !ParseIPv4Address(word, &token.value[0]) && !ParseIPv6Address(word, &token.value))
                    return FilterResult(FilterError::Lexical, uint32_t(at));
            }
        }
        tokens[count] = token;
        at += length;
        if (++count >= kTokenLimit) return FilterResult(FilterError::TooLong, uint32_t(at));
    }
}

// Expression-tree node. Field leaves and the zero literal are static; the rest come from
// the pool of the compilation.
struct FilterNode {
    FilterNode* first = nullptr;
    FilterNode* second = nullptr;
    FilterNode* third = nullptr;
    uint8_t kind = 0;
    uint16_t success = 0, failure = 0;
    std::array<uint32_t, 4> value{};  // literal leaves
};

class FilterNodePool {
public:
    FilterNodePool() : nodes_(new (std::nothrow) FilterNode[kPoolStorage / kNodeSize]) {}
    bool Valid() const { return nodes_ != nullptr; }
    FilterNode* Take() {
        if (used_ + kNodeSize >= kPoolStorage) {
            error_ = FilterResult(FilterError::PoolFull, 0);
            return nullptr;
        }
        FilterNode* node = &nodes_[used_ / kNodeSize];
        used_ += kNodeSize;
        return node;
    }
    uint64_t error_ = 0;

private:
    std::unique_ptr<FilterNode[]> nodes_;
    uint32_t used_ = 0;
};

class Parser {
public:
    Parser(const FilterToken* tokens, FilterNodePool& pool, FilterNode* fieldLeaves, FilterNode* zero)
        : tokens_(tokens), pool_(pool), fieldLeaves_(fieldLeaves), zero_(zero) {}

    FilterNode* ParseFilter() {
        FilterNode* root = ParseExpression(kDepthBudget);
        if (!root) return nullptr;
        if (tokens_[at_].kind != kEnd) return Fail(FilterError::Syntax);
        return root;
    }

private:
    FilterNode* Fail(FilterError code) {
        if (pool_.error_ == 0) pool_.error_ = FilterResult(code, uint32_t(tokens_[at_].offset));
        return nullptr;
    }
    FilterNode* Binary(uint8_t kind, FilterNode* left, FilterNode* right) {
        FilterNode* node = pool_.Take();
        if (!node) return nullptr;
        node->kind = kind;
        node->first = left;
        node->second = right;
        return node;
    }

    FilterNode* ParseExpression(int budget) {
        if (budget < 0) return Fail(FilterError::TooDeep);
        FilterNode* left = ParseTerm(budget - 1);
        while (left && tokens_[at_].kind == kAnd) {
            ++at_;
            FilterNode* right = ParseTerm(budget - 1);
            if (!right) return nullptr;
            left = Binary(kAnd, left, right);
        }
        if (!left) return nullptr;
        if (tokens_[at_].kind != kOr) return left;
        ++at_;
        FilterNode* right = ParseExpression(budget - 1);
        return right ? Binary(kOr, left, right) : nullptr;
    }

    FilterNode* ParseTerm(int budget) {
        if (budget < 0) return Fail(FilterError::TooDeep);
        if (tokens_[at_].kind != kOpen) return ParseTest();
        ++at_;
        FilterNode* inner = ParseExpression(budget - 1);
        if (!inner) return nullptr;
        if (tokens_[at_].kind == kClose) {
            ++at_;
            return inner;
        }
        if (tokens_[at_].kind != kQuestion) return Fail(FilterError::Syntax);
        ++at_;
        FilterNode* then = ParseExpression(budget - 1);
        if (!then) return nullptr;
        if (tokens_[at_].kind != kColon) return Fail(FilterError::Syntax);
        ++at_;
        FilterNode* otherwise = ParseExpression(budget - 1);
        if (!otherwise) return nullptr;
        if (tokens_[at_].kind != kClose) return Fail(FilterError::Syntax);
        ++at_;
        FilterNode* node = pool_.Take();
        if (!node) return nullptr;
        node->kind = kConditional;
        node->first = inner;
        node->second = then;
        node->third = otherwise;
        return node;
    }

    FilterNode* ParseTest() {
        bool negated = false;
        while (tokens_[at_].kind == kNot) {
            negated = !negated;
            ++at_;
        }
        int field = tokens_[at_].kind;
        if (field < 0 || field >= kFieldKinds) return Fail(FilterError::Syntax);
        const FieldInfo* info = LookupFieldInfo(field);
        if (!info) {
            pool_.error_ = FilterResult(FilterError::NoFieldLeaf, 0);
            return nullptr;
        }
        ++at_;
        int op = kNotEqual;
        FilterNode* literal = zero_;
        int next = tokens_[at_].kind;
        if (next >= kEqual && next <= kGreaterEqual) {
            ++at_;
            if (tokens_[at_].kind != kLiteral) return Fail(FilterError::Syntax);
            literal = pool_.Take();
            if (!literal) return nullptr;
            literal->kind = kLiteral;
            literal->value = tokens_[at_].value;
            ++at_;
            op = next;
        }
        if (negated) {
            switch (op) {
                case kEqual: op = kNotEqual; break;
                case kNotEqual: op = kEqual; break;
                case kLess: op = kGreaterEqual; break;
                case kLessEqual: op = kGreater; break;
                case kGreater: op = kLessEqual; break;
                default: op = kLess; break;
            }
        }
        FilterNode* test = pool_.Take();
        if (!test) return nullptr;
        test->kind = uint8_t(op);
        test->first = &fieldLeaves_[info - kFields.data()];
        test->second = literal;
        return test;
    }

    const FilterToken* tokens_;
    FilterNodePool& pool_;
    FilterNode* fieldLeaves_;
    FilterNode* zero_;
    int at_ = 0;
};

enum class Fold { Stays, True, False };

Fold FoldTest(const FilterNode& test) {
    const FieldInfo& field = kFields[test.first->kind];
    if (!field.foldable) return Fold::Stays;
    const auto& value = test.second->value;
    uint32_t v = value[0];
    bool wide = (value[1] | value[2] | value[3]) != 0;
    uint32_t min = field.min, max = field.max;
    bool alwaysTrue = false, alwaysFalse = false;
    switch (test.kind) {
        case kEqual:
            alwaysTrue = !wide && min == max && max == v;
            alwaysFalse = wide || v < min || v > max;
            break;
        case kNotEqual:
            alwaysTrue = wide || v < min || v > max;
            alwaysFalse = !wide && min == max && max == v;
            break;
        case kLess:
            alwaysTrue = wide || v > max;
            alwaysFalse = !wide && v <= min;
            break;
        case kLessEqual:
            alwaysTrue = wide || v >= max;
            alwaysFalse = !wide && v < min;
            break;
        case kGreater:
            alwaysTrue = !wide && v < min;
            alwaysFalse = wide || v >= max;
            break;
        default:  // >=
            alwaysTrue = !wide && v <= min;
            alwaysFalse = wide || v > max;
            break;
    }
    return alwaysTrue ? Fold::True : alwaysFalse ? Fold::False : Fold::Stays;
}

class Flattener {
public:
    explicit Flattener(std::array<FilterNode*, kMaxCompiledInstructions>& tests) : tests_(tests) {}

    uint16_t FlattenExpression(FilterNode* node, uint16_t s, uint16_t f) {
        if ((s | f) & kFailedMark) return kFailedMark;
        switch (node->kind) {
            case kAnd: {
                uint16_t r = FlattenExpression(node->second, s, f);
                return FlattenExpression(node->first, r, f);
            }
            case kOr: {
                uint16_t r = FlattenExpression(node->second, s, f);
                return FlattenExpression(node->first, s, r);
            }
            case kConditional: {
                uint16_t x = FlattenExpression(node->third, s, f);
                uint16_t y = FlattenExpression(node->second, s, f);
                return FlattenExpression(node->first, y, x);
            }
            default: {
                Fold fold = FoldTest(*node);
                if (fold == Fold::True) return s;
                if (fold == Fold::False) return f;
                if (count_ > 127) return kFailedMark;
                node->success = s;
                node->failure = f;
                tests_[count_] = node;
                return uint16_t(count_++);
            }
        }
    }

private:
    std::array<FilterNode*, kMaxCompiledInstructions>& tests_;
    uint32_t count_ = 0;
};

NetFilterInstruction EmitInstruction(const FilterNode& test, uint16_t root) {
    auto turn = [root](uint16_t t) { return t >= kAcceptTarget ? t : uint16_t(root - t); };
    NetFilterInstruction in;
    in.field = uint8_t(kFields[test.first->kind].wire);
    in.test = uint8_t(test.kind - kEqual);
    in.success = turn(test.success);
    in.failure = turn(test.failure);
    in.arg = test.second->value;
    return in;
}

}  // namespace

uint64_t CompileFilter(const char* text, NetFilterInstruction* program, uint32_t* count) {
    if (!text) return FilterResult(FilterError::Syntax, 0);
    std::array<FilterToken, kTokenRoom> tokens{};
    int tokenCount = 0;
    if (uint64_t error = Tokenize(text, tokens.data(), &tokenCount)) return error;

    FilterNodePool pool;
    if (!pool.Valid()) return FilterResult(FilterError::PoolFull, 0);
    std::array<FilterNode, kFieldKinds> fieldLeaves{};
    for (int i = 0; i < kFieldKinds; ++i) fieldLeaves[i].kind = uint8_t(i);
    FilterNode zero;
    zero.kind = kLiteral;

    Parser parser(tokens.data(), pool, fieldLeaves.data(), &zero);
    FilterNode* root = parser.ParseFilter();
    if (!root) return pool.error_;

    std::array<FilterNode*, kMaxCompiledInstructions> tests{};
    uint16_t r = Flattener(tests).FlattenExpression(root, kAcceptTarget, kRejectTarget);
    if (r & kFailedMark) return FilterResult(FilterError::TooLong, 0);
    if (!program) return 0;
    if (r == kAcceptTarget || r == kRejectTarget) {
        program[0] = NetFilterInstruction{0, uint8_t(r == kAcceptTarget ? 0 : 1), kAcceptTarget, kRejectTarget, {}};
        if (count) *count = 1;
        return 0;
    }
    for (uint16_t i = 0; i <= r; ++i) program[i] = EmitInstruction(*tests[r - i], r);
    if (count) *count = uint32_t(r) + 1;
    return 0;
}

}  // namespace Velnor::NetFilter
