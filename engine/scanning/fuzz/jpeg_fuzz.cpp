// The JPEG and Photoshop thumbnail walk of the MS04-028 rule over arbitrary bytes.
#include <cstdint>
#include <vector>

#include "umbrane/heuristics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> copy(data, data + size);
    const Umbrane::detail::RawMemoryViewImpl view(copy.data(), copy.size());
    Umbrane::Heuristics::FindMs04028(view);
    if (size > 2) Umbrane::Heuristics::CheckJpeg(view, data[0]);
    return 0;
}
