// The checks of START_FILTER and the layer analysis over arbitrary data buffers; whatever
// passes the checks is also run over a packet made of the same bytes.
#include <cstddef>
#include <cstdint>

#include "netfilter/filter_program.h"
#include "netfilter/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto program = netfilter::DecodeProgram(std::span(data, size - size % netfilter::kInstructionSize));
    if (!program || !netfilter::ValidateProgram(*program)) return 0;
    netfilter::AnalyseProgram(*program, 0);
    netfilter::AnalyseProgram(*program, 1);
    netfilter::Matches(*program, std::span(data, size), {0, 1, 0, 7});
    return 0;
}
