// The real-time engine stage for one file, as a worker runs it for the first open of a file
// nobody judged yet: the scan of the opened descriptor within its bounds (engine_scan.h), on
// the bundled signature set, for a 4 KiB text file, a 4 KiB program image (both scanned in
// place, on the calling thread), and text files of 256 KiB and 1 MiB (on a thread of the
// engine's, within bounds). Each iteration scans the same file again (the engine keeps
// nothing of it). Run it at the workers' priority (nice -10), which the engine's threads
// inherit: `nice -n -10 bench_...`.
//
//   bench_velnor_judging_real_time_scan_bench [--benchmark_filter=...]
// The files live in a folder under $TMPDIR (or /tmp), removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine_scan.h"
#include "platform/unique_fd.h"
#include "support/engine_loading.h"
#include "support/pe_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace Velnor::Judging;

struct World {
    fs::path dir;
    std::shared_ptr<Umbrane::IUmbrane> engine;

    World() {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp ? tmp : "/tmp") / ("velnor-real-time-scan-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        engine = engine_testing::LoadEngine(VELNOR_DEFAULT_SIGNATURES);
    }
    ~World() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

World& TheWorld() {
    static World world;
    return world;
}

// A small program image: the headers and one section of code, `size` bytes in all.
std::string SmallPe(size_t size) {
    Umbrane::Testing::PeSpec spec;
    std::vector<uint8_t>& code = spec.sections.front().data;
    for (size_t i = 0; i < size - 0x400; ++i) code.push_back(uint8_t(i * 7 % 251));
    std::vector<uint8_t> image = Umbrane::Testing::BuildPe(spec);
    image.resize(size);
    return std::string(image.begin(), image.end());
}

void Scan(benchmark::State& state, const std::string& path) {
    World& world = TheWorld();
    if (!world.engine) {
        state.SkipWithError("no engine on the bundled set");
        return;
    }
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const uint64_t size = fs::file_size(path);
    const uint32_t flags = Umbrane::ScanFlags::kKnownThreatRules | Umbrane::ScanFlags::kSuspiciousFileHeuristics;
    for (auto _ : state) {
        ScanBounds bounds;
        bounds.stopAt = ScanBounds::Clock::now() + std::chrono::seconds(30);
        const auto result = ScanWithEngine(*world.engine, fd.Get(), size, FileName(), flags, EngineRead::Bounded,
                                           std::chrono::minutes(5), bounds);
        if (!result) state.SkipWithError("the engine gave no result");
        benchmark::DoNotOptimize(result.Get());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}

void BM_Text4KiB(benchmark::State& state) { Scan(state, TheWorld().Write("text.txt", std::string(4096, 'a'))); }
void BM_Program4KiB(benchmark::State& state) { Scan(state, TheWorld().Write("program.exe", SmallPe(4096))); }
void BM_Text256KiB(benchmark::State& state) { Scan(state, TheWorld().Write("medium.txt", std::string(256 << 10, 'a'))); }
void BM_Text1MiB(benchmark::State& state) { Scan(state, TheWorld().Write("large.txt", std::string(1 << 20, 'a'))); }

BENCHMARK(BM_Text4KiB)->UseRealTime();
BENCHMARK(BM_Program4KiB)->UseRealTime();
BENCHMARK(BM_Text256KiB)->UseRealTime();
BENCHMARK(BM_Text1MiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
