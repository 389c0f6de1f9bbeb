// The URL verdict: SHA-256 digests of a URL's lookup expressions are looked up in the URL
// database set (uas); an allow-list record anywhere wins, otherwise the first block record
// in expression order decides.
//
// Pure functions over a read-only set: any number of lookups may run at once on one set.
// An unparsable URL is a verdict, not an error; errors of the database readers (a page
// that cannot be decoded) are raised to the caller unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Umbrane::Data {
class DatabaseSet;
}

namespace Umbrane::Url {

// Verdicts of a lookup: 0 to 2 below, or a block record's type + 1 (3 to 8).
enum UrlVerdict : int32_t {
    kUrlNotParsable = 0,  // the URL cannot be parsed, or gives no lookup keys
    kUrlNotFound = 1,
    kUrlAllowListed = 2,  // a matching record of type 1
};

// The verdict for url (UTF-16) in uas. A set without parts (uas not loaded) finds nothing.
// Only records whose key is the whole 32-byte digest match.
int32_t LookupVerdict(const Data::DatabaseSet& uas, std::u16string_view url);

// SHA-256 of the expression's bytes.
std::vector<uint8_t> HashExpression(std::string_view expression);

// Whether host (brackets allowed around it) is an IPv4 address of four decimal parts of at
// most 255 (white space around each part allowed, empty parts dropped) or an IPv6 address
// in its standard text form.
bool IsIpAddressLiteral(std::string_view host);

}  // namespace Umbrane::Url
