// The port records as either end reads them: what decodes must encode back to the same
// bytes, and the bodies inside must decode without reading outside them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fsprotocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto record = fsprotocol::DecodeRecord(bytes);
    if (!record) return 0;
    auto again = fsprotocol::EncodeRecord(*record);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    switch (static_cast<fsprotocol::Tag>(record->tag)) {
        case fsprotocol::Tag::Connect:
            if (auto context = fsprotocol::DecodeConnectContext(record->body)) {
                auto encoded = fsprotocol::EncodeConnectContext(*context);
                if (fsprotocol::DecodeConnectContext(encoded)->paths != context->paths)
                    std::abort();
            }
            break;
        case fsprotocol::Tag::Message:
            fsprotocol::DecodeAbortMessage(record->body);
            break;
        case fsprotocol::Tag::CommandResult:
            if (auto handOver = fsprotocol::DecodeHandOver(record->body)) {
                if (fsprotocol::EncodeHandOver(*handOver) != record->body) std::abort();
            }
            break;
        case fsprotocol::Tag::Command:
            if (auto command = fsprotocol::DecodeCommand(record->body)) {
                auto encoded = fsprotocol::EncodeCommand(*command);
                auto back = fsprotocol::DecodeCommand(encoded);
                if (back->scanId != command->scanId || back->code != command->code) std::abort();
            }
            break;
        default:
            break;
    }
    return 0;
}
