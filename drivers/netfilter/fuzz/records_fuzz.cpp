// The device socket's framing: requests as the daemon reads them and answers as the
// client reads them; what decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netfilter/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    if (auto request = netfilter::DecodeRequest(bytes)) {
        auto again = netfilter::EncodeRequest(*request);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
        netfilter::DecodeHeader(request->header);
        netfilter::DecodeAddress(request->address);
        netfilter::DecodeProgram(request->data);
    }
    if (auto answer = netfilter::DecodeAnswer(bytes)) {
        auto again = netfilter::EncodeAnswer(*answer);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    return 0;
}
