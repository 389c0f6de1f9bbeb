// Scan-cache lookups on a table of 1,000,000 records from 16 threads, each including the
// stat of a real file (by the descriptor a file-access event carries, and by path), and the
// save and load time of that table.
//
//   bench_velnor_judging_scan_cache_bench [--benchmark_filter=...]
// The table lives in a folder under $TMPDIR (or /tmp), removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "velnor/judging/scan_cache.h"

namespace {

using namespace Velnor::Judging;
namespace fs = std::filesystem;

constexpr size_t kRecords = 1000000;
constexpr size_t kFiles = 1024;  // real files with records; as many again without

struct World {
    fs::path dir;
    Velnor::Engine::EngineLibrary engine;
    std::unique_ptr<ScanCache> cache;
    std::vector<std::string> hits, misses;
    std::vector<int> hitFds, missFds;

    World() {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp ? tmp : "/tmp") / ("velnor-cache-bench-" + std::to_string(getpid()));
        fs::create_directories(dir / "files");
        for (size_t i = 0; i < 2 * kFiles; ++i) {
            const std::string path = (dir / "files" / ("f" + std::to_string(i) + ".exe")).string();
            std::ofstream(path) << "MZ" << i;
            (i < kFiles ? hits : misses).push_back(path);
        }
        cache = NewCache();
        // A verdict is stored only once the file's change time has settled.
        for (;;) {
            auto state = cache->Snapshot(platform::FromUtf8(hits.back()));
            if (state && state->settled) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FileState synthetic;
        for (const std::string& path : hits) {
            auto state = cache->Snapshot(platform::FromUtf8(path));
            cache->Add(*state, Velnor::VerdictFiles::CachedVerdictCode::Clean, 1);
            synthetic = *state;
        }
        for (size_t i = kFiles; i < kRecords; ++i) {
            synthetic.inode = 0x100000000ull + i;
            for (int b = 0; b < 8; ++b) synthetic.key[b] = static_cast<uint8_t>(synthetic.inode >> (8 * b));
            cache->Add(synthetic, Velnor::VerdictFiles::CachedVerdictCode::Clean, 1);
        }
        for (const std::string& p : hits) hitFds.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        for (const std::string& p : misses) missFds.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    }

    std::unique_ptr<ScanCache> NewCache() {
        auto made = std::make_unique<ScanCache>(engine);
        made->SetCacheFolder(platform::FromUtf8((dir / "Cache").string()));
        return made;
    }

    ~World() {
        for (int fd : hitFds) ::close(fd);
        for (int fd : missFds) ::close(fd);
        cache.reset();
        fs::remove_all(dir);
    }
};

World& TheWorld() {
    static World world;
    return world;
}

void Lookups(benchmark::State& state, bool hit, bool byPath) {
    World& world = TheWorld();
    const auto& paths = hit ? world.hits : world.misses;
    const auto& fds = hit ? world.hitFds : world.missFds;
    std::vector<std::u16string> wide;
    if (byPath) {
        for (const auto& p : paths) wide.push_back(platform::FromUtf8(p));
    }
    size_t i = static_cast<size_t>(state.thread_index()) * 61;
    size_t wrong = 0;
    for (auto _ : state) {
        const size_t n = i++ % kFiles;
        std::optional<FileState> file =
            byPath ? world.cache->Snapshot(wide[n]) : world.cache->Snapshot(fds[n]);
        const ScanCacheEntry entry = world.cache->Lookup(*file);
        wrong += (entry.code == Velnor::VerdictFiles::CachedVerdictCode::Clean) != hit;
        benchmark::DoNotOptimize(entry);
    }
    if (wrong) state.SkipWithError("a lookup gave the wrong answer");
    state.SetItemsProcessed(state.iterations());
}

void BM_HitByDescriptor(benchmark::State& s) { Lookups(s, true, false); }
void BM_MissByDescriptor(benchmark::State& s) { Lookups(s, false, false); }
void BM_HitByPath(benchmark::State& s) { Lookups(s, true, true); }
void BM_MissByPath(benchmark::State& s) { Lookups(s, false, true); }

// The table lookup alone, with the file's state already taken.
void BM_HitStateTaken(benchmark::State& state) {
    World& world = TheWorld();
    std::vector<FileState> states;
    for (int fd : world.hitFds) states.push_back(*world.cache->Snapshot(fd));
    size_t i = static_cast<size_t>(state.thread_index()) * 61;
    for (auto _ : state) benchmark::DoNotOptimize(world.cache->Lookup(states[i++ % kFiles]));
    state.SetItemsProcessed(state.iterations());
}

void BM_SaveTable(benchmark::State& state) {
    World& world = TheWorld();
    for (auto _ : state) {
        // Touch every record's version so that the whole table counts as changed.
        state.PauseTiming();
        FileState probe = *world.cache->Snapshot(world.hitFds[0]);
        world.cache->Add(probe, Velnor::VerdictFiles::CachedVerdictCode::Clean,
                         static_cast<int32_t>(state.iterations() + 2));
        state.ResumeTiming();
        benchmark::DoNotOptimize(world.cache->SaveTables(false));
    }
    state.counters["file_MB"] = static_cast<double>(fs::file_size(
        fs::directory_iterator(world.dir / "Cache")->path())) / 1e6;
}

void BM_LoadTable(benchmark::State& state) {
    World& world = TheWorld();
    world.cache->SaveTables(false);
    FileState probe = *world.cache->Snapshot(world.hitFds[0]);
    for (auto _ : state) {
        auto fresh = world.NewCache();
        // The first operation on the volume creates its table and loads the file.
        if (fresh->Lookup(probe).code != Velnor::VerdictFiles::CachedVerdictCode::Clean)
            state.SkipWithError("not loaded");
        state.PauseTiming();
        fresh.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_HitByDescriptor)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_MissByDescriptor)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_HitByPath)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_MissByPath)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_HitStateTaken)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_SaveTable)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadTable)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
