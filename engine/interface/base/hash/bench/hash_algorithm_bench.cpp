// CRC-32C routines and the engine's stream digests, against md5sum and sha256sum on the
// same file in the same run. Run: bench_hash_algorithm_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/text.h"
#include "umbrane/cryptography/crc32c.h"
#include "umbrane/cryptography/hash_algorithm.h"
#include "velnor/io/stream.h"

namespace {

using namespace Umbrane::Cryptography;

constexpr size_t kFileSize = size_t{256} << 20;

std::vector<uint8_t> Random(size_t n) {
    std::vector<uint8_t> bytes(n);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(&bytes[i], &v, 8);
    }
    return bytes;
}

// One file shared by the file benchmarks, made on first use under $TMPDIR (or /tmp) and
// removed when the program ends: the object that removes it owns the path it removes.
class TestFileOwner {
  public:
    TestFileOwner() {
        const char* base = std::getenv("TMPDIR");
        path_ = std::string(base && base[0] == '/' ? base : "/tmp") + "/umbrane-hash-bench-XXXXXX";
        const int fd = mkstemp(path_.data());
        if (fd < 0) abort();
        const std::vector<uint8_t> bytes = Random(kFileSize);
        const bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(fd);
        if (!whole) {
            unlink(path_.c_str());
            abort();
        }
    }
    ~TestFileOwner() { unlink(path_.c_str()); }
    TestFileOwner(const TestFileOwner&) = delete;
    TestFileOwner& operator=(const TestFileOwner&) = delete;

    const std::string& Path() const noexcept { return path_; }

  private:
    std::string path_;
};

const std::string& TestFile() {
    static const TestFileOwner file;
    return file.Path();
}

void Crc(benchmark::State& state, uint32_t (*routine)(const void*, size_t, uint32_t)) {
    const std::vector<uint8_t> data = Random(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(routine(data.data(), data.size(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_CAPTURE(Crc, table, Crc32CTable)->Arg(64)->Arg(1 << 20);
BENCHMARK_CAPTURE(Crc, sse42, Crc32CHardware)->Arg(64)->Arg(1 << 20);

void KeyHash16(benchmark::State& state) {
    const std::vector<uint8_t> key = Random(16);
    for (auto _ : state) benchmark::DoNotOptimize(KeyHash(key.data(), key.size()));
}
BENCHMARK(KeyHash16);

template <typename Algorithm>
void EngineDigest(benchmark::State& state) {
    const std::u16string path = platform::FromUtf8(TestFile());
    Algorithm algorithm;
    for (auto _ : state) {
        Velnor::IO::FileStream stream(path, 3, 1);
        benchmark::DoNotOptimize(algorithm.ComputeHash(stream));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK_TEMPLATE(EngineDigest, MD5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(EngineDigest, SHA256)->Unit(benchmark::kMillisecond)->UseRealTime();

// A small file's MD5, as a scan takes it: with an object made for it (its digest context
// made and freed each time), and through the context the thread keeps.
void SmallMd5Fresh(benchmark::State& state) {
    const std::vector<uint8_t> data = Random(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(MD5().ComputeHash(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(SmallMd5Fresh)->Arg(512)->Arg(4096);

void SmallMd5Kept(benchmark::State& state) {
    const std::vector<uint8_t> data = Random(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Md5Of(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(SmallMd5Kept)->Arg(512)->Arg(4096);

void SystemTool(benchmark::State& state, const char* tool) {
    const std::string command = std::string(tool) + " " + TestFile() + " > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("tool failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK_CAPTURE(SystemTool, md5sum, "md5sum")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(SystemTool, sha256sum, "sha256sum")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
