// The EICAR rule over ordinary content, with and without the cheap test in front of the
// instruction walk. The walk opens a decoder per content, which costs more than the whole
// scan of a small file; the cheap test skips it for content the walk can never match.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "umbrane/heuristics.h"
#include "umbrane/instruction_walker.h"

namespace {

using namespace Umbrane;

std::vector<uint8_t> Text(size_t size) {
    const std::string line = "The quick brown fox jumps over the lazy dog; 0123456789.\n";
    std::vector<uint8_t> out;
    while (out.size() < size) out.insert(out.end(), line.begin(), line.end());
    out.resize(size);
    return out;
}

std::vector<uint8_t> Program() {
    int fd = open("/usr/bin/ls", O_RDONLY);
    std::vector<uint8_t> out(64 * 1024);
    const ssize_t n = fd >= 0 ? read(fd, out.data(), out.size()) : 0;
    if (fd >= 0) close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// What the rule cost before the cheap test: a decoder opened and a walk for every content.
void WalkAlways(benchmark::State& state, const std::vector<uint8_t>& content) {
    for (auto _ : state) {
        Emulation::CodeWalker walker(content.data(), content.size(), 0,
                                     Disassembler::Decoder::kMode16);
        benchmark::DoNotOptimize(walker.Run());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void WithCheapTest(benchmark::State& state, const std::vector<uint8_t>& content) {
    const detail::RawMemoryViewImpl view(content.data(), content.size());
    for (auto _ : state) benchmark::DoNotOptimize(Heuristics::FindEicar(view));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void BM_Text4K_WalkAlways(benchmark::State& s) { WalkAlways(s, Text(4096)); }
void BM_Text4K_CheapTestFirst(benchmark::State& s) { WithCheapTest(s, Text(4096)); }
void BM_Text1M_WalkAlways(benchmark::State& s) { WalkAlways(s, Text(1 << 20)); }
void BM_Text1M_CheapTestFirst(benchmark::State& s) { WithCheapTest(s, Text(1 << 20)); }
void BM_Elf64K_WalkAlways(benchmark::State& s) { WalkAlways(s, Program()); }
void BM_Elf64K_CheapTestFirst(benchmark::State& s) { WithCheapTest(s, Program()); }

// Text that begins like the program ("X" is pop ax), so the test must look further.
std::vector<uint8_t> XText() {
    auto t = Text(4096);
    t[0] = 'X';
    return t;
}
void BM_XText4K_WalkAlways(benchmark::State& s) { WalkAlways(s, XText()); }
void BM_XText4K_CheapTestFirst(benchmark::State& s) { WithCheapTest(s, XText()); }

BENCHMARK(BM_Text4K_WalkAlways);
BENCHMARK(BM_Text4K_CheapTestFirst);
BENCHMARK(BM_Text1M_WalkAlways);
BENCHMARK(BM_Text1M_CheapTestFirst);
BENCHMARK(BM_Elf64K_WalkAlways);
BENCHMARK(BM_Elf64K_CheapTestFirst);
BENCHMARK(BM_XText4K_WalkAlways);
BENCHMARK(BM_XText4K_CheapTestFirst);

}  // namespace

BENCHMARK_MAIN();
