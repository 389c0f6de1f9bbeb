// The parser object over arbitrary bytes: the first byte picks the message type and the
// piece size, so that element boundaries across Execute calls get fuzzed too.
#include <cstddef>
#include <cstdint>

#include "../tests/support/recording_parser_callback.h"
#include "umbrane/impl/creators.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto parser = Umbrane::Impl::NewHttpParser().As<Umbrane::IHttpParser>();
    auto callback = Umbrane::Impl::MakeObject<Umbrane::Testing::RecordingParserCallback>();
    parser->SetCallback(callback.Get());
    parser->Reset(1 + data[0] % 3);
    const size_t step = 1 + (data[0] >> 2);
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        const size_t n = left < step ? left : step;
        int32_t parsed = 0;
        if (parser->Execute(bytes, static_cast<int32_t>(n), &parsed) != S_OK) break;
        if (static_cast<size_t>(parsed) > n) __builtin_trap();
        bytes += n;
        left -= n;
    }
    BSTR method = nullptr;
    parser->GetMethod(&method);
    SysFreeString(method);
    return 0;
}
