// Canonicalises the input as a URL and checks what every canonical form promises; runs the
// host, path, IPv4 and IPv6 rules over it on their own; and compares the linear unescaper
// with plain pass-by-pass unescaping on short inputs.
#include <cstdlib>
#include <string>
#include <string_view>

#include "umbrane/net/ip_address.h"
#include "umbrane/url/canonical_url.h"
#include "umbrane/url/url_lookup.h"
#include "url/escapes.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckCanonical(const Umbrane::Url::CanonicalUrl& url) {
    for (char c : url.host) Check(c < 'A' || c > 'Z');
    Check(url.path.empty() || url.path.front() == '/');
    Check(url.query.empty() || url.query.front() == '?');
    auto expressions = Umbrane::Url::GetLookupExpressions(url);
    Check(expressions.has_value() == !url.host.empty());
    if (expressions) {
        Check(expressions->size() <= 8 * 7);
        Check(expressions->front() == url.host + "/");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Umbrane::Url;
    std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto url = Canonicalize(input)) CheckCanonical(*url);
    if (auto host = CanonicalizeHost(input)) GetHostVariants(*host);
    GetHostVariants(input);
    CanonicalizePath(input);
    ToAsciiHost(input);

    std::string ipv4 = CanonicalizeIPv4(input);
    if (!ipv4.empty()) Check(IsIpAddressLiteral(ipv4));
    if (Umbrane::Net::IPAddress::ParseIPv6(input)) Check(IsIpAddressLiteral(input));

    if (size <= 512) {
        std::string expected(input);
        int passes = 1;
        for (std::string next; (next = detail::UnescapeOnce(expected)) != expected; ++passes)
            expected = next;
        auto got = detail::UnescapeRepeatedly(input);
        Check(got.has_value() == (passes <= kMaxUnescapePasses));
        if (got) Check(*got == expected);
    }
    return 0;
}
