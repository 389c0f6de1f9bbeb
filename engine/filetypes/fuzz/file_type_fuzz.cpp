// File-type detection over arbitrary bytes: the view and the stream forms must agree and
// never read outside the content.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "umbrane/file_type.h"
#include "velnor/io/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Umbrane::FileTypeTable table = Umbrane::FileTypeTable::Build();
    // An exact-size copy, so that any read past the end is seen by the sanitizer.
    const std::vector<uint8_t> copy(data, data + size);
    const Umbrane::detail::RawMemoryViewImpl view(copy.data(), copy.size());
    const auto fromView = table.Detect(view);
    Velnor::IO::MemoryStream stream;
    stream.Write(copy.data(), copy.size());
    const auto fromStream = table.Detect(stream);
    if (fromView.id != fromStream.id || fromView.name != fromStream.name) std::abort();
    return 0;
}
