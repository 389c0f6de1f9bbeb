#include "umbrane/url/url_lookup.h"

#include "umbrane/cryptography/hash_algorithm.h"
#include "umbrane/data/database.h"
#include "umbrane/data/signature.h"
#include "umbrane/net/ip_address.h"
#include "umbrane/url/canonical_url.h"
#include "velnor/text.h"

namespace Umbrane::Url {
namespace {

constexpr size_t kDigestSize = 32;

bool IsSpace(char c) {
    auto b = static_cast<uint8_t>(c);
    return (b >= 9 && b <= 13) || b == ' ' || b == 0x85 || b == 0xA0;
}

// A decimal part of at most 255 with white space around it; white space alone is 0.
bool IsIPv4Part(std::string_view part) {
    size_t i = 0;
    while (i < part.size() && IsSpace(part[i])) ++i;
    unsigned value = 0;
    size_t start = i;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
        value = value * 10 + (part[i] - '0');
        if (value > 255) return false;
    }
    bool digits = i > start;
    while (i < part.size() && IsSpace(part[i])) ++i;
    return i == part.size() && (digits || start == part.size());
}

bool IsIPv4Literal(std::string_view host) {
    size_t parts = 0;
    for (size_t start = 0; start <= host.size();) {
        size_t dot = std::min(host.find('.', start), host.size());
        if (dot > start) {
            if (++parts > 4 || !IsIPv4Part(host.substr(start, dot - start))) return false;
        }
        start = dot + 1;
    }
    return parts == 4;
}

}  // namespace

std::vector<uint8_t> HashExpression(std::string_view expression) {
    // One digest object per thread: a new one per key (a digest context allocated and
    // freed) cost more than hashing a short expression.
    thread_local Cryptography::SHA256 sha256;
    return sha256.ComputeHash(expression.data(), expression.size());
}

bool IsIpAddressLiteral(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return IsIPv4Literal(host) || Net::IPAddress::ParseIPv6(host).has_value();
}

int32_t LookupVerdict(const Data::DatabaseSet& uas, std::u16string_view url) {
    std::optional<CanonicalUrl> canonical = Canonicalize(Velnor::Text::ToUtf8(url));
    if (!canonical) return kUrlNotParsable;
    auto keys = GetLookupKeys(*canonical);
    if (!keys) return kUrlNotParsable;

    // Keys are looked up by the prefix the index stores; the whole digest decides.
    size_t width = 0;
    if (uas.PartCount() && uas.Part(0).IndexCount()) width = uas.Part(0).KeyWidth(0);
    if (width == 0 || width > kDigestSize) return kUrlNotFound;

    int32_t verdict = kUrlNotFound;
    for (const std::vector<uint8_t>& digest : *keys) {
        auto records = uas.FindUrlSignatures(std::span(digest).first(width));
        for (const auto& record : records) {
            if (record->Key() != digest) continue;
            uint8_t type = record->RecordType();
            if (type == 1) return kUrlAllowListed;
            if (type >= 2 && type <= 7 && verdict == kUrlNotFound) verdict = type + 1;
        }
    }
    return verdict;
}

}  // namespace Umbrane::Url
