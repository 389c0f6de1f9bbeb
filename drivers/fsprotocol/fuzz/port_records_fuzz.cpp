// The port records as either end reads them: what decodes must encode back to the same
// bytes, and the bodies inside must decode without reading outside them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fsprotocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto record = fsfilter::DecodeRecord(bytes);
    if (!record) return 0;
    auto again = fsfilter::EncodeRecord(*record);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    switch (static_cast<fsfilter::Tag>(record->tag)) {
        case fsfilter::Tag::Connect:
            if (auto context = fsfilter::DecodeConnectContext(record->body)) {
                auto encoded = fsfilter::EncodeConnectContext(*context);
                if (fsfilter::DecodeConnectContext(encoded)->paths != context->paths) std::abort();
            }
            break;
        case fsfilter::Tag::Message:
            fsfilter::DecodeAbortMessage(record->body);
            break;
        case fsfilter::Tag::CommandResult:
            if (auto handOver = fsfilter::DecodeHandOver(record->body)) {
                if (fsfilter::EncodeHandOver(*handOver) != record->body) std::abort();
            }
            break;
        case fsfilter::Tag::Command:
            if (auto command = fsfilter::DecodeCommand(record->body)) {
                auto encoded = fsfilter::EncodeCommand(*command);
                auto back = fsfilter::DecodeCommand(encoded);
                if (back->scanId != command->scanId || back->code != command->code) std::abort();
            }
            break;
        default:
            break;
    }
    return 0;
}
