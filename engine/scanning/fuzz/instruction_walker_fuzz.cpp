// The instruction walk over arbitrary code, and the cheap test in front of it: whatever
// the walk matches, the cheap test must let through, and no walk decodes beyond its limit.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "umbrane/instruction_walker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> copy(data, data + size);
    Umbrane::Emulation::CodeWalker walker(copy.data(), copy.size(), 0,
                                          Umbrane::Disassembler::Decoder::kMode16);
    const bool matched = walker.Run();
    if (walker.InstructionsDecoded() > Umbrane::Emulation::CodeWalker::kMaxInstructions)
        std::abort();
    if (matched && !Umbrane::Emulation::MayHoldEicarProgram(copy.data(), copy.size())) std::abort();
    return 0;
}
