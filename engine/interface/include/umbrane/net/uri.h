// Absolute URLs as records: parsing (with the http-parser URL splitter), printing chosen
// parts, the query's name-value pairs and the default ports of "http" and "https".
//
// Plain copyable values with no locking; texts are narrow (UTF-8) and never
// percent-decoded. Failures: Parse answers false; NameValueCollection::Add throws
// Velnor::NotSupportedException "Read only collections cannot be changed." on a collection
// built from a query.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Umbrane::Net {

// Query parameters: names (case-sensitive, the empty name included) with their values in
// order, and the names in the order each was first added.
class NameValueCollection {
  public:
    void Add(const std::string& name, const std::string& value);
    void MakeReadOnly() noexcept { readOnly_ = true; }
    bool IsReadOnly() const noexcept { return readOnly_; }
    const std::vector<std::string>& GetNames() const noexcept { return names_; }
    // The values of name; empty when it is absent.
    const std::vector<std::string>& GetValues(const std::string& name) const;

  private:
    bool readOnly_ = false;
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> names_;
};

// Bits of Uri::ToString.
enum UriParts : uint32_t {
    UriScheme = 0x01,    // scheme and "://" (also for an empty scheme)
    UriUserInfo = 0x02,  // user info and "@", when there is user info
    UriHost = 0x04,
    UriPort = 0x08,  // ":" and the port, unless it is the scheme's default
    UriPath = 0x10,
    UriQuery = 0x20,     // "?" and the query, when there is one
    UriFragment = 0x40,  // "#" and the fragment, when there is one
    UriAll = 0x7F,
    UriPathAndQuery = 0x30,
};

class Uri {
  public:
    Uri() = default;
    // Builds the query parameters from query (ParseQuery).
    Uri(std::string scheme, std::string userInfo, std::string host, uint16_t port, std::string path,
        std::string query, std::string fragment);

    // true with *out filled when text is an absolute URL; false (out untouched) for a
    // malformed URL, a port outside 0..65535 or an empty text. A URL that names no port
    // takes the default port of its scheme, or 0.
    static bool Parse(std::string_view text, Uri* out);
    // The default port of a scheme ("http" 80, "https" 443, exact case), else 0.
    static uint16_t GetDefaultPort(std::string_view scheme) noexcept;
    // Splits a query at "&" and each pair at its first "="; a pair without "=" goes under the
    // empty name; a trailing "&" adds one more empty pair. The result is read-only.
    static NameValueCollection ParseQuery(std::string_view query);

    std::string ToString(uint32_t parts) const;

    const std::string& GetScheme() const noexcept { return scheme_; }
    const std::string& GetUserInfo() const noexcept { return userInfo_; }
    const std::string& GetHost() const noexcept { return host_; }
    uint16_t GetPort() const noexcept { return port_; }
    const std::string& GetPath() const noexcept { return path_; }
    const std::string& GetQuery() const noexcept { return query_; }
    const NameValueCollection& GetQueryParameters() const noexcept { return parameters_; }
    const std::string& GetFragment() const noexcept { return fragment_; }

  private:
    std::string scheme_;
    std::string userInfo_;
    std::string host_;
    uint16_t port_ = 0;
    std::string path_;
    std::string query_;
    NameValueCollection parameters_;
    std::string fragment_;
};

// "host:port" ("%s:%u").
std::string FormatHostPort(std::string_view host, uint16_t port);

}  // namespace Umbrane::Net
