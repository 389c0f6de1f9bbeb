// The EICAR rule over ordinary content, with and without the cheap test in front of the
// instruction walk. The walk opens a decoder per content, which costs more than the whole
// scan of a small file; the cheap test skips it for content the walk can never match.
//
// Then files made to keep the walk going: 11 MiB less 4 KiB of no-op instructions ending
// in the two immediates the cheap test looks for, judged whole by the engine from a file
// under $TMPDIR (or /tmp), beside a file of text of the same size for what any such file
// costs (reading and hashing it). Run with --benchmark_repetitions=N for medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/text.h"
#include "umbrane/data/format.h"
#include "umbrane/engine.h"
#include "umbrane/heuristics.h"
#include "umbrane/instruction_walker.h"
#include "velnor/signatures/database_writer.h"
#include "velnor/signatures/lists.h"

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

// 11 MiB less 4 KiB of one no-op instruction repeated, with 4F 21 34 28 at the end or,
// for a walk that the cheap test cannot spare whatever it reads, 512 KiB in.
constexpr size_t kSledSize = (size_t{11} << 20) - 4096;
constexpr size_t kEarly = size_t{512} << 10;

std::vector<uint8_t> Sled(std::string_view noop, size_t immediatesAt = kSledSize - 4) {
    std::vector<uint8_t> out;
    out.reserve(kSledSize);
    while (out.size() + noop.size() <= kSledSize) out.insert(out.end(), noop.begin(), noop.end());
    out.resize(kSledSize, 0x90);
    const uint8_t immediates[] = {0x4F, 0x21, 0x34, 0x28};
    std::copy(std::begin(immediates), std::end(immediates), out.begin() + immediatesAt);
    return out;
}

void RuleOn(benchmark::State& state, const std::vector<uint8_t>& content) {
    const detail::RawMemoryViewImpl view(content.data(), content.size());
    for (auto _ : state) benchmark::DoNotOptimize(Heuristics::FindEicar(view));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void BM_Sled11M_Nop_Rule(benchmark::State& s) { RuleOn(s, Sled("\x90")); }
void BM_Sled11M_PrefixedNop_Rule(benchmark::State& s) { RuleOn(s, Sled("\x66\x90")); }
void BM_Sled11M_HintNop_Rule(benchmark::State& s) { RuleOn(s, Sled("\x0F\x19\xC0")); }
void BM_Sled11M_NopImmediatesEarly_Rule(benchmark::State& s) { RuleOn(s, Sled("\x90", kEarly)); }

// An engine on the bundled set's file signatures, in a folder of its own.
const Engine& BenchEngine() {
    static const Engine* engine = [] {
        namespace fs = std::filesystem;
        const char* dir = std::getenv("TMPDIR");
        const fs::path folder = fs::path(dir ? dir : "/tmp") / "velnor-eicar-bench-db";
        fs::create_directories(folder);
        using namespace Velnor::Signatures;
        const auto write = [&](const char* stem, uint32_t tag, std::string_view list) {
            DatabaseOptions options;
            options.type_tag = tag;
            WriteDatabaseSet(folder, stem, ParseHashList(list), options, 1);
        };
        write("gms", Data::Format::kTagGms,
              "44d88612fea8a8f36de82e1278abb02f 68 EICAR-Test-File\n");
        write("gbs", Data::Format::kTagGbs, "");
        write("pes", Data::Format::kTagPes, "");
        auto* e = new Engine;
        if (!e->Initialize(platform::FromUtf8(folder.string()))) std::abort();
        return e;
    }();
    return *engine;
}

void JudgeFile(benchmark::State& state, const std::vector<uint8_t>& content, const char* name) {
    const char* dir = std::getenv("TMPDIR");
    const std::string path = std::string(dir ? dir : "/tmp") + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        std::abort();
    close(fd);
    const Engine& engine = BenchEngine();
    const std::u16string file = platform::FromUtf8(path);
    for (auto _ : state) {
        const ScanResult r = engine.ScanFile(file, 7);
        if (r.level != kClean) state.SkipWithError("not judged clean");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
    unlink(path.c_str());
}

void BM_Sled11M_Nop_Judge(benchmark::State& s) {
    JudgeFile(s, Sled("\x90"), "velnor-eicar-bench-sled.bin");
}
void BM_Text11M_Judge(benchmark::State& s) {
    JudgeFile(s, Text(kSledSize), "velnor-eicar-bench-text.bin");
}

BENCHMARK(BM_Text4K_WalkAlways);
BENCHMARK(BM_Text4K_CheapTestFirst);
BENCHMARK(BM_Text1M_WalkAlways);
BENCHMARK(BM_Text1M_CheapTestFirst);
BENCHMARK(BM_Elf64K_WalkAlways);
BENCHMARK(BM_Elf64K_CheapTestFirst);
BENCHMARK(BM_XText4K_WalkAlways);
BENCHMARK(BM_XText4K_CheapTestFirst);
BENCHMARK(BM_Sled11M_Nop_Rule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sled11M_PrefixedNop_Rule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sled11M_HintNop_Rule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sled11M_NopImmediatesEarly_Rule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sled11M_Nop_Judge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Text11M_Judge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
