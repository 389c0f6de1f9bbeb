// The packet decoder and every field of the evaluator over arbitrary packets: each field
// is read once through a one-instruction program.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netfilter/filter_program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    netfilter::PacketContext context{uint8_t(data[0] & 1), 1, 0, uint8_t(data[0] >> 1 & 7)};
    auto packet = netfilter::DecodePacket(std::span(data + 1, size - 1), context);
    if (!packet) return 0;
    for (uint8_t field = 0; field < netfilter::kFieldCount; ++field) {
        netfilter::Instruction in{field, 0, 129, 130, {}};
        netfilter::Evaluate(std::span(&in, 1), *packet);
    }
    return 0;
}
