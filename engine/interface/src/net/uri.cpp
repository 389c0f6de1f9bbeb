#include "umbrane/net/uri.h"

#include <http_parser.h>

#include "velnor/exceptions.h"
#include "velnor/text.h"

namespace Umbrane::Net {
namespace {

class ReadOnlyCollectionException : public Velnor::NotSupportedException {
  public:
    const char* what() const noexcept override {
        return "Read only collections cannot be changed.";
    }
};

}  // namespace

void NameValueCollection::Add(const std::string& name, const std::string& value) {
    if (readOnly_) throw ReadOnlyCollectionException();
    auto [entry, added] = values_.try_emplace(name);
    if (added) names_.push_back(name);
    entry->second.push_back(value);
}

const std::vector<std::string>& NameValueCollection::GetValues(const std::string& name) const {
    static const std::vector<std::string> kNone;
    const auto entry = values_.find(name);
    return entry != values_.end() ? entry->second : kNone;
}

Uri::Uri(std::string scheme, std::string userInfo, std::string host, uint16_t port,
         std::string path, std::string query, std::string fragment)
    : scheme_(std::move(scheme)),
      userInfo_(std::move(userInfo)),
      host_(std::move(host)),
      port_(port),
      path_(std::move(path)),
      query_(std::move(query)),
      parameters_(ParseQuery(query_)),
      fragment_(std::move(fragment)) {}

uint16_t Uri::GetDefaultPort(std::string_view scheme) noexcept {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 0;
}

bool Uri::Parse(std::string_view text, Uri* out) {
    if (text.empty()) return false;
    http_parser_url parts;
    http_parser_url_init(&parts);
    if (http_parser_parse_url(text.data(), text.size(), 0, &parts) != 0) return false;
    const auto part = [&](http_parser_url_fields field) {
        if ((parts.field_set & (1u << field)) == 0) return std::string();
        return std::string(text.substr(parts.field_data[field].off, parts.field_data[field].len));
    };
    std::string scheme = part(UF_SCHEMA);
    uint16_t port = parts.port;
    if (port == 0) port = GetDefaultPort(scheme);
    *out = Uri(std::move(scheme), part(UF_USERINFO), part(UF_HOST), port, part(UF_PATH),
               part(UF_QUERY), part(UF_FRAGMENT));
    return true;
}

NameValueCollection Uri::ParseQuery(std::string_view query) {
    NameValueCollection parameters;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            parameters.Add(std::string(), std::string(pair));
        } else {
            parameters.Add(std::string(pair.substr(0, equals)),
                           std::string(pair.substr(equals + 1)));
        }
        start = end + 1;
    }
    if (!query.empty() && query.back() == '&') parameters.Add(std::string(), std::string());
    parameters.MakeReadOnly();
    return parameters;
}

std::string Uri::ToString(uint32_t parts) const {
    std::string text;
    if (parts & UriScheme) text += scheme_ + "://";
    if ((parts & UriUserInfo) && !userInfo_.empty()) text += userInfo_ + "@";
    if (parts & UriHost) text += host_;
    if (parts & UriPort) {
        const uint16_t defaultPort = GetDefaultPort(scheme_);
        if (defaultPort == 0 || defaultPort != port_) text += ":" + std::to_string(port_);
    }
    std::string rest;
    if ((parts & UriPath) && !path_.empty()) rest += path_;
    if ((parts & UriQuery) && !query_.empty()) rest += "?" + query_;
    if ((parts & UriFragment) && !fragment_.empty()) rest += "#" + fragment_;
    if (!rest.empty() && rest.front() != '/') text += '/';
    text += rest;
    return text;
}

std::string FormatHostPort(std::string_view host, uint16_t port) {
    return Velnor::Text::Format("%s:%u", std::string(host).c_str(), static_cast<unsigned>(port));
}

}  // namespace Umbrane::Net
