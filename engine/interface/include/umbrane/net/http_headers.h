// HTTP header lists, header-name constants and the method-name table shared by the
// engine's HTTP client and its parser object.
//
// Plain copyable values with no locking: each belongs to the one message or exchange that
// holds it. Names are matched case-insensitively by their ASCII lower-case form; values are
// narrow texts (UTF-8) kept exactly as given. Nothing here fails except on memory
// exhaustion (std::bad_alloc).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace Umbrane::Net {

// One header: lower-cased key, the name as first supplied, its values in order.
class HttpHeader {
  public:
    HttpHeader(std::string name, std::string value);
    HttpHeader(std::string name, std::vector<std::string> values);

    const std::string& GetKey() const noexcept { return key_; }
    const std::string& GetName() const noexcept { return name_; }
    const std::vector<std::string>& GetValues() const noexcept { return values_; }
    std::vector<std::string>& Values() noexcept { return values_; }
    // The values joined with ", ".
    std::string GetValue() const;

  private:
    std::string key_;
    std::string name_;
    std::vector<std::string> values_;
};

// Headers in insertion order; every insertion looks its name up first, so names are unique
// up to case.
class HttpHeaders {
  public:
    using value_type = HttpHeader;
    using const_iterator = std::vector<HttpHeader>::const_iterator;

    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const HttpHeader& operator[](size_t index) const { return entries_[index]; }

    // The entry whose key equals the lower-cased name, or end().
    const_iterator Find(std::string_view name) const;
    // Appends value to the entry, or adds a new entry with it.
    void Add(std::string_view name, std::string_view value);
    // Replaces the entry's values with value (true), or adds a new entry (false). The entry
    // keeps the name it was created with.
    bool Set(std::string_view name, std::string_view value);
    // Erases the entry, keeping the others in order; false when there is none.
    bool Remove(std::string_view name);
    // Appends values to the entry, or adds a new entry holding them.
    void AddRange(std::string_view name, const std::vector<std::string>& values);
    void Clear() noexcept { entries_.clear(); }
    // "Name: v1, v2\r\n" for each entry; the blank line that ends a block is the caller's.
    std::string ToString() const;

  private:
    std::vector<HttpHeader>::iterator FindEntry(std::string_view name);

    std::vector<HttpHeader> entries_;
};

// The ASCII lower-case form of a header name.
std::string ToHeaderKey(std::string_view name);

struct HttpHeaderNames {
    static constexpr std::string_view Accept = "Accept";
    static constexpr std::string_view AcceptCharset = "Accept-Charset";
    static constexpr std::string_view AcceptEncoding = "Accept-Encoding";
    static constexpr std::string_view AcceptLanguage = "Accept-Language";
    static constexpr std::string_view AcceptPatch = "Accept-Patch";
    static constexpr std::string_view AcceptRanges = "Accept-Ranges";
    static constexpr std::string_view Authorization = "Authorization";
    static constexpr std::string_view Connection = "Connection";
    static constexpr std::string_view ContentDisposition = "Content-Disposition";
    static constexpr std::string_view ContentEncoding = "Content-Encoding";
    static constexpr std::string_view ContentLanguage = "Content-Language";
    static constexpr std::string_view ContentLength = "Content-Length";
    static constexpr std::string_view ContentRange = "Content-Range";
    static constexpr std::string_view ContentType = "Content-Type";
    static constexpr std::string_view Host = "Host";
    static constexpr std::string_view UserAgent = "User-Agent";
};

// Method texts by the http-parser method number. Number 0 (the parser's DELETE) and any
// number above 32 give the empty text.
struct HttpMethodNames {
    static std::string_view Get(unsigned number) noexcept;
};

}  // namespace Umbrane::Net
