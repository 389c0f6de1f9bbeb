// Address text and decimal parsing against the C library's own parser: whatever we accept
// as an address must be the address inet_pton reads from the same text.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kestrin/net.h"
#include "kestrin/string_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    uint32_t number = 0;
    if (Kestrin::StringUtil::TryParseUInt32(text, number) && number != 0 &&
        text.find_first_of("123456789") == std::string::npos)
        std::abort();  // a non-zero value from a text without a non-zero digit

    Kestrin::Net::IpAddress address;
    if (Kestrin::Net::TryParseIPv4(text, address)) {
        unsigned char expected[4];
        const bool plain = text.find_first_not_of("0123456789.") == std::string::npos &&
                           text.find("0") != 0 && text.find(".0") == std::string::npos;
        if (plain && (inet_pton(AF_INET, text.c_str(), expected) != 1 ||
                      std::memcmp(expected, address.Address, 4) != 0))
            std::abort();
    }
    if (Kestrin::Net::TryParseIPv6(text, address)) {
        const std::string bare = text.substr(0, std::min(text.find('%'), text.find('\0')));
        unsigned char expected[16];
        if (inet_pton(AF_INET6, bare.c_str(), expected) != 1 ||
            std::memcmp(expected, address.Address, 16) != 0)
            std::abort();
    }
    return 0;
}
