#include "velnor/mail/message_headers.h"

#include <cstdint>

namespace Velnor::Mail {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string WithoutLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void AppendBase64(std::string_view bytes, std::string& out) {
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) |
                           uint8_t(bytes[i + 2]);
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 0) return;
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
}

// "=?UTF-8?B?" and "?=" take 12 of an encoded word's 75 characters; 63 remain, which hold
// 45 bytes in base64 (60 characters).
constexpr size_t kBytesPerWord = 45;

}  // namespace

std::optional<HeaderBlock> ParseHeaders(std::string_view message) {
    HeaderBlock block;
    size_t pos = 0;
    size_t lines = 0;
    bool first = true;
    while (pos < message.size()) {
        if (++lines > kMaxHeaderLines) return std::nullopt;
        const size_t newline = message.find('\n', pos);
        const size_t next = newline == std::string_view::npos ? message.size() : newline + 1;
        if (next > kMaxHeaderBytes + 2) return std::nullopt;
        size_t contentEnd = newline == std::string_view::npos ? message.size() : newline;
        if (contentEnd > pos && message[contentEnd - 1] == '\r') --contentEnd;
        if (first) {
            first = false;
            if (newline != std::string_view::npos && contentEnd < newline) block.lineEnd = "\r\n";
        }
        if (contentEnd == pos) {  // the blank line that ends the header block
            block.headerEnd = pos;
            block.bodyOffset = next;
            return block;
        }
        if (next > kMaxHeaderBytes) return std::nullopt;
        if (IsBlank(message[pos])) {
            // A continuation line belongs to the field before it; before any field it is
            // no field at all and stays as it is.
            if (!block.fields.empty()) {
                block.fields.back().end = next;
                block.fields.back().valueEnd = contentEnd;
            }
        } else {
            const size_t colon = message.substr(pos, contentEnd - pos).find(':');
            if (colon != std::string_view::npos) {
                std::string_view name = message.substr(pos, colon);
                while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
                if (!name.empty()) {
                    block.fields.push_back(
                        HeaderField{name, pos, next, pos + colon + 1, contentEnd});
                }
            }
        }
        pos = next;
    }
    block.headerEnd = message.size();
    block.bodyOffset = message.size();
    return block;
}

const HeaderField* FindField(const HeaderBlock& block, std::string_view name) {
    for (const HeaderField& field : block.fields) {
        if (EqualsIgnoringCase(field.name, name)) return &field;
    }
    return nullptr;
}

std::string UnfoldedValue(std::string_view message, const HeaderField& field) {
    return WithoutLineBreaks(message.substr(field.valueBegin, field.valueEnd - field.valueBegin));
}

std::optional<std::string> SenderAddress(std::string_view message, const HeaderBlock& block) {
    const HeaderField* from = FindField(block, "From");
    if (from == nullptr) return std::nullopt;
    const std::string value = UnfoldedValue(message, *from);

    // One pass: quoted strings and (nested) comments are tracked by state alone; the first
    // angle address wins, else the first mailbox of the list (after a group's name).
    std::string plain;
    std::string angle;
    bool inAngle = false, angleFound = false, quoted = false, escaped = false;
    size_t commentDepth = 0;
    for (char c : value) {
        if (escaped) {
            escaped = false;
            if (commentDepth == 0) (inAngle ? angle : plain).push_back(c);
            continue;
        }
        if (c == '\\' && (quoted || commentDepth > 0)) {
            escaped = true;
            if (commentDepth == 0) (inAngle ? angle : plain).push_back(c);
            continue;
        }
        if (inAngle) {
            if (c == '"') quoted = !quoted;
            if (c == '>' && !quoted) {
                angleFound = true;
                break;
            }
            angle.push_back(c);
            continue;
        }
        if (quoted) {
            if (c == '"') quoted = false;
            plain.push_back(c);
            continue;
        }
        if (commentDepth > 0) {
            if (c == '(') ++commentDepth;
            if (c == ')') --commentDepth;
            continue;
        }
        if (c == '(') {
            ++commentDepth;
        } else if (c == '"') {
            quoted = true;
            plain.push_back(c);
        } else if (c == '<') {
            inAngle = true;
        } else if (c == ':') {
            plain.clear();  // a group's display name
        } else if (c == ',' || c == ';') {
            if (!TrimBlanks(plain).empty()) break;
            plain.clear();
        } else {
            plain.push_back(c);
        }
    }
    std::string_view chosen = angleFound || inAngle ? std::string_view(angle) : plain;
    chosen = TrimBlanks(chosen);
    std::string address;
    for (char c : chosen) {
        if (c != '\'') address.push_back(c);
    }
    return address;
}

std::string EncodeWords(std::string_view utf8) {
    std::string out;
    size_t start = 0;
    while (start < utf8.size()) {
        size_t end = std::min(utf8.size(), start + kBytesPerWord);
        // Back off to the start of a character, unless the piece is nothing but
        // continuation bytes (not UTF-8 at all): then it is cut where it is.
        size_t cut = end;
        while (cut > start && cut < utf8.size() && (uint8_t(utf8[cut]) & 0xC0) == 0x80) --cut;
        if (cut > start) end = cut;
        if (!out.empty()) out += ' ';
        out += "=?UTF-8?B?";
        AppendBase64(utf8.substr(start, end - start), out);
        out += "?=";
        start = end;
    }
    return out;
}

std::string TagSubject(std::string_view message, const HeaderBlock& block,
                       std::string_view tagUtf8) {
    const std::string addition = " " + EncodeWords(tagUtf8);
    std::string out;
    out.reserve(block.bodyOffset + addition.size() + 16);
    if (const HeaderField* subject = FindField(block, "Subject")) {
        out.append(message.substr(0, subject->begin));
        out += WithoutLineBreaks(message.substr(subject->begin, subject->valueEnd - subject->begin));
        out += addition;
        out += block.lineEnd;
        out.append(message.substr(subject->end, block.bodyOffset - subject->end));
        return out;
    }
    out.append(message.substr(0, block.headerEnd));
    if (block.headerEnd > 0 && message[block.headerEnd - 1] != '\n') out += block.lineEnd;
    out += "Subject:";
    out += addition;
    out += block.lineEnd;
    out.append(message.substr(block.headerEnd, block.bodyOffset - block.headerEnd));
    return out;
}

bool CarriesTag(std::string_view message, const HeaderBlock& block, std::string_view tagUtf8) {
    const HeaderField* subject = FindField(block, "Subject");
    if (tagUtf8.empty() || subject == nullptr) return false;
    const std::string value = UnfoldedValue(message, *subject);
    const std::string_view trimmed = TrimBlanks(value);
    return trimmed.ends_with(EncodeWords(tagUtf8)) || trimmed.ends_with(tagUtf8);
}

}  // namespace Velnor::Mail
