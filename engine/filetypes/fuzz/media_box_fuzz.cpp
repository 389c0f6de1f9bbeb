// The ISO base-media box walk over arbitrary bytes, through a view and through a stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "umbrane/file_type.h"
#include "velnor/io/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> copy(data, data + size);
    const bool fromView =
        Umbrane::IsIsoMediaContent(Umbrane::detail::RawMemoryViewImpl(copy.data(), copy.size()));
    Velnor::IO::MemoryStream stream;
    stream.Write(copy.data(), copy.size());
    if (Umbrane::IsIsoMediaContent(stream) != fromView) std::abort();
    return 0;
}
