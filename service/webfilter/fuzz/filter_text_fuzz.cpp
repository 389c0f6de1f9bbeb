// The filter-language compiler over arbitrary texts: every program it emits must pass the
// device's checks unless it is longer than the device takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netfilter/filter_program.h"
#include "velnor/webfilter/filter_language.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Velnor::NetFilter::NetFilterInstruction program[Velnor::NetFilter::kMaxCompiledInstructions];
    uint32_t count = 0;
    if (Velnor::NetFilter::CompileFilter(text.c_str(), program, &count) != 0) return 0;
    if (count < 1 || count > Velnor::NetFilter::kMaxCompiledInstructions) std::abort();
    if (count <= netfilter::kMaxProgram && !netfilter::ValidateProgram(std::span(program, count))) std::abort();
    return 0;
}
