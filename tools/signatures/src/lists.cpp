#include "velnor/signatures/lists.h"

#include <charconv>
#include <fstream>
#include <optional>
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

// An entry's text, or nothing for a blank or comment line.
std::optional<std::string_view> EntryOf(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    return line;
}

std::runtime_error NotAnEntry(const std::string& where, size_t line_number) {
    return std::runtime_error(where + "line " + std::to_string(line_number) + " is not an entry");
}

template <typename Handle>
void ForEachEntry(std::string_view text, Handle handle) {
    size_t line_number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        if (auto entry = EntryOf(line); entry && !handle(*entry)) throw NotAnEntry({}, line_number);
    }
}

// The same over a file, a line at a time.
template <typename Handle>
void ForEachFileEntry(const std::string& path, Handle handle) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string line;
    size_t line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        if (auto entry = EntryOf(line); entry && !handle(*entry))
            throw NotAnEntry(path + ": ", line_number);
    }
    if (in.bad()) throw std::runtime_error("cannot read " + path);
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

namespace {

bool ParseHashEntry(std::string_view line, Record& r) {
    std::string_view hash = NextField(line), size = NextField(line), name = Trim(line);
    Umbrane::Data::HashRecord value{std::string(name), 0};
    if (hash.size() != 32 || !ParseHex(hash, r.key) || name.empty()) return false;
    if (size != "*" && !ParseNumber(size, value.size)) return false;
    r.value = Umbrane::Data::EncodeHashRecord(value);
    return true;
}

bool ParseUrlEntry(std::string_view line, uint16_t key_width, Record& r) {
    unsigned type = 0;
    std::string_view type_field = NextField(line), expression = Trim(line);
    if (!ParseNumber(type_field, type) || type < 1 || type > 7 || expression.empty())
        return false;
    r.key = Sha256(expression);
    r.key.resize(key_width);
    r.value = {static_cast<uint8_t>(type)};
    return true;
}

void CheckUrlKeyWidth(uint16_t key_width) {
    if (key_width == 0 || key_width > 32) throw std::runtime_error("URL keys are 1 to 32 bytes");
}

}  // namespace

std::vector<Record> ParseHashList(std::string_view text) {
    std::vector<Record> records;
    ForEachEntry(text, [&](std::string_view line) {
        Record r;
        if (!ParseHashEntry(line, r)) return false;
        records.push_back(std::move(r));
        return true;
    });
    return records;
}

std::vector<Record> ParseUrlList(std::string_view text, uint16_t key_width) {
    CheckUrlKeyWidth(key_width);
    std::vector<Record> records;
    ForEachEntry(text, [&](std::string_view line) {
        Record r;
        if (!ParseUrlEntry(line, key_width, r)) return false;
        records.push_back(std::move(r));
        return true;
    });
    return records;
}

void ReadHashListFile(const std::string& path, const RecordSink& sink) {
    Record r;
    ForEachFileEntry(path, [&](std::string_view line) {
        if (!ParseHashEntry(line, r)) return false;
        sink(r);
        return true;
    });
}

void ReadUrlListFile(const std::string& path, uint16_t key_width, const RecordSink& sink) {
    CheckUrlKeyWidth(key_width);
    Record r;
    ForEachFileEntry(path, [&](std::string_view line) {
        if (!ParseUrlEntry(line, key_width, r)) return false;
        sink(r);
        return true;
    });
}

uint64_t CountListEntries(const std::string& path) {
    uint64_t count = 0;
    ForEachFileEntry(path, [&](std::string_view) {
        ++count;
        return true;
    });
    return count;
}

}  // namespace Velnor::Signatures
