// Lookups in a large generated gms set (ten million MD5 records by default;
// VELNOR_BENCH_RECORDS changes the count, VELNOR_BENCH_DIR keeps the set between runs).
// Prints the time to open the set and answer the first lookup and the resident memory
// that adds, then measures lookups of absent and of present keys on one thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/text.h"
#include "umbrane/data/blob.h"
#include "umbrane/data/bytes.h"
#include "umbrane/data/database.h"
#include "umbrane/data/format.h"
#include "umbrane/data/signature.h"
#include "velnor/signatures/database_writer.h"

namespace {

using namespace Umbrane::Data;
namespace fs = std::filesystem;

constexpr uint32_t kParts = 16;
constexpr size_t kProbeKeys = 1 << 20;

size_t RecordCount() {
    const char* text = std::getenv("VELNOR_BENCH_RECORDS");
    return text ? std::stoull(text) : 10'000'000;
}

std::array<uint8_t, 16> Key(std::mt19937_64& rng) {
    std::array<uint8_t, 16> key;
    uint64_t a = rng(), b = rng();
    std::memcpy(key.data(), &a, 8);
    std::memcpy(key.data() + 8, &b, 8);
    return key;
}

// Writes the set part by part, regenerating the key sequence for each part so that only
// one part's records are in memory at a time.
void Generate(const fs::path& folder, size_t count) {
    fs::create_directories(folder);
    Velnor::Signatures::DatabaseOptions options;
    options.type_tag = Format::kTagGms;
    for (uint32_t part = 0; part < kParts; ++part) {
        std::mt19937_64 rng(1);
        std::vector<Velnor::Signatures::Record> records;
        for (size_t i = 0; i < count; ++i) {
            auto key = Key(rng);
            if (Blob::GetHashCode(key.data(), key.size()) % kParts != part) continue;
            records.push_back({{key.begin(), key.end()},
                               EncodeHashRecord({"Trojan.Generic." + std::to_string(i % 5000),
                                                 1000 + i % 100000})});
        }
        char name[32];
        std::snprintf(name, sizeof name, "gms%04u.cdb", part);
        Velnor::Signatures::WriteFile(
            folder / name, Velnor::Signatures::BuildDatabaseFile(records, options, {}, kParts));
    }
    std::vector<uint8_t> part_record;
    AppendLE(part_record, Format::kPartRecordMagic, 4);
    AppendLE(part_record, kParts, 4);
    AppendLE(part_record, 0, 4);
    Velnor::Signatures::WriteFile(
        folder / "gms.cdb",
        Velnor::Signatures::BuildDatabaseFile(std::vector<const Velnor::Signatures::Record*>{},
                                              options, part_record));
    std::ofstream(folder / "complete") << count;
}

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

DatabaseSet g_set;
std::vector<std::array<uint8_t, 16>> g_present, g_absent;

void Misses(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        const auto& key = g_absent[i++ % g_absent.size()];
        benchmark::DoNotOptimize(g_set.Find(Blob(key.data(), key.size())));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Misses);

void Hits(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        const auto& key = g_present[i++ % g_present.size()];
        auto found = g_set.FindFileHashSignatures(key);
        if (found.empty()) state.SkipWithError("a present key was not found");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Hits);

}  // namespace

int main(int argc, char** argv) {
    const size_t count = RecordCount();
    const char* dir = std::getenv("VELNOR_BENCH_DIR");
    fs::path folder = dir ? fs::path(dir) : fs::temp_directory_path() / "velnor-db-bench";
    if (!fs::exists(folder / "complete")) {
        auto start = std::chrono::steady_clock::now();
        Generate(folder, count);
        std::printf(
            "generated %zu records in %.1f s\n", count,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    uintmax_t bytes = 0;
    for (const auto& f : fs::directory_iterator(folder))
        bytes += f.is_regular_file() ? f.file_size() : 0;

    std::mt19937_64 first_rng(1);
    auto first_key = Key(first_rng);
    long before = ResidentKiB();
    auto start = std::chrono::steady_clock::now();
    if (!g_set.Open(platform::FromUtf8((folder / "gms.cdb").string()))) {
        std::fprintf(stderr, "the set does not open\n");
        return 1;
    }
    auto opened = std::chrono::steady_clock::now();
    bool found = !g_set.Find(Blob(first_key.data(), first_key.size())).empty();
    auto answered = std::chrono::steady_clock::now();
    // The other parts' tables load at their first lookups; touch each once.
    std::mt19937_64 warm(3);
    for (int i = 0; i < 4096; ++i) {
        auto key = Key(warm);
        g_set.Find(Blob(key.data(), key.size()));
    }
    long after = ResidentKiB();
    size_t index_bytes = 0;
    for (size_t p = 0; p < g_set.PartCount(); ++p) index_bytes += g_set.Part(p).GetMemoryUsage();
    using ms = std::chrono::duration<double, std::milli>;
    std::printf("set: %zu records, %u parts, %.1f MB on disk\n", count, kParts, bytes / 1e6);
    std::printf("open: %.1f ms (digests of every file), first lookup: %.2f ms (%s)\n",
                ms(opened - start).count(), ms(answered - opened).count(),
                found ? "found" : "NOT FOUND");
    std::printf("resident memory added with all parts loaded: %.1f MB (index tables %.1f MB)\n",
                (after - before) / 1024.0, index_bytes / 1e6);

    std::mt19937_64 present(1), absent(2);
    for (size_t i = 0; i < std::min(kProbeKeys, count); ++i) g_present.push_back(Key(present));
    for (size_t i = 0; i < kProbeKeys; ++i) g_absent.push_back(Key(absent));
    std::shuffle(g_present.begin(), g_present.end(), std::mt19937_64(4));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
