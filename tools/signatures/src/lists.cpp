#include "velnor/signatures/lists.h"

#include <charconv>
#include <stdexcept>
#include <string>

#include "umbrane/cryptography/hash_algorithm.h"
#include "umbrane/data/signature.h"

namespace Velnor::Signatures {
namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string_view NextField(std::string_view& rest) {
    rest = Trim(rest);
    size_t end = rest.find_first_of(" \t");
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

template <typename Handle>
void ForEachEntry(std::string_view text, Handle handle) {
    size_t line_number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        if (line.empty() || line.front() == '#') continue;
        if (!handle(line))
            throw std::runtime_error("line " + std::to_string(line_number) + " is not an entry");
    }
}

bool ParseHex(std::string_view hex, std::vector<uint8_t>& out) {
    if (hex.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        uint8_t b = 0;
        auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
        if (r.ec != std::errc() || r.ptr != hex.data() + i + 2) return false;
        out.push_back(b);
    }
    return true;
}

template <typename T>
bool ParseNumber(std::string_view s, T& value) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), value);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::vector<uint8_t> Sha256(std::string_view text) {
    return Umbrane::Cryptography::SHA256().ComputeHash(text.data(), text.size());
}

std::vector<Record> ParseHashList(std::string_view text) {
    std::vector<Record> records;
    ForEachEntry(text, [&](std::string_view line) {
        Record r;
        std::string_view hash = NextField(line), size = NextField(line), name = Trim(line);
        Umbrane::Data::HashRecord value{std::string(name), 0};
        if (hash.size() != 32 || !ParseHex(hash, r.key) || name.empty()) return false;
        if (size != "*" && !ParseNumber(size, value.size)) return false;
        r.value = Umbrane::Data::EncodeHashRecord(value);
        records.push_back(std::move(r));
        return true;
    });
    return records;
}

std::vector<Record> ParseUrlList(std::string_view text, uint16_t key_width) {
    if (key_width == 0 || key_width > 32) throw std::runtime_error("URL keys are 1 to 32 bytes");
    std::vector<Record> records;
    ForEachEntry(text, [&](std::string_view line) {
        unsigned type = 0;
        std::string_view type_field = NextField(line), expression = Trim(line);
        if (!ParseNumber(type_field, type) || type < 1 || type > 7 || expression.empty())
            return false;
        std::vector<uint8_t> digest = Sha256(expression);
        digest.resize(key_width);
        records.push_back({std::move(digest), {static_cast<uint8_t>(type)}});
        return true;
    });
    return records;
}

}  // namespace Velnor::Signatures
