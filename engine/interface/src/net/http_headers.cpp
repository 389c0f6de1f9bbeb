#include "umbrane/net/http_headers.h"

#include <algorithm>
#include <cctype>

namespace Umbrane::Net {

std::string ToHeaderKey(std::string_view name) {
    std::string key(name);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

HttpHeader::HttpHeader(std::string name, std::string value)
    : key_(ToHeaderKey(name)), name_(std::move(name)), values_{std::move(value)} {}

HttpHeader::HttpHeader(std::string name, std::vector<std::string> values)
    : key_(ToHeaderKey(name)), name_(std::move(name)), values_(std::move(values)) {}

std::string HttpHeader::GetValue() const {
    std::string joined;
    for (size_t i = 0; i < values_.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += values_[i];
    }
    return joined;
}

HttpHeaders::const_iterator HttpHeaders::Find(std::string_view name) const {
    const std::string key = ToHeaderKey(name);
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const HttpHeader& h) { return h.GetKey() == key; });
}

std::vector<HttpHeader>::iterator HttpHeaders::FindEntry(std::string_view name) {
    return entries_.begin() + (Find(name) - entries_.cbegin());
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
    const auto entry = FindEntry(name);
    if (entry == entries_.end()) {
        entries_.emplace_back(std::string(name), std::string(value));
    } else {
        entry->Values().emplace_back(value);
    }
}

bool HttpHeaders::Set(std::string_view name, std::string_view value) {
    const auto entry = FindEntry(name);
    if (entry == entries_.end()) {
        entries_.emplace_back(std::string(name), std::string(value));
        return false;
    }
    entry->Values().assign(1, std::string(value));
    return true;
}

bool HttpHeaders::Remove(std::string_view name) {
    const auto entry = FindEntry(name);
    if (entry == entries_.end()) return false;
    entries_.erase(entry);
    return true;
}

void HttpHeaders::AddRange(std::string_view name, const std::vector<std::string>& values) {
    const auto entry = FindEntry(name);
    if (entry == entries_.end()) {
        entries_.emplace_back(std::string(name), values);
    } else {
        entry->Values().insert(entry->Values().end(), values.begin(), values.end());
    }
}

std::string HttpHeaders::ToString() const {
    std::string text;
    for (const HttpHeader& h : entries_) {
        text += h.GetName();
        text += ": ";
        text += h.GetValue();
        text += "\r\n";
    }
    return text;
}

std::string_view HttpMethodNames::Get(unsigned number) noexcept {
    // Number 0 is the parser's DELETE, which this table leaves empty.
    static constexpr std::string_view kNames[] = {
        "",           "GET",      "HEAD",       "POST",     "PUT",    "CONNECT",   "OPTIONS",
        "TRACE",      "COPY",     "LOCK",       "MKCOL",    "MOVE",   "PROPFIND",  "PROPPATCH",
        "SEARCH",     "UNLOCK",   "BIND",       "REBIND",   "UNBIND", "ACL",       "REPORT",
        "MKACTIVITY", "CHECKOUT", "MERGE",      "M-SEARCH", "NOTIFY", "SUBSCRIBE", "UNSUBSCRIBE",
        "PATCH",      "PURGE",    "MKCALENDAR", "LINK",     "UNLINK",
    };
    return number < std::size(kNames) ? kNames[number] : std::string_view();
}

}  // namespace Umbrane::Net
