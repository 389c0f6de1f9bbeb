// Whole-file hashing throughput: the engine's MD5 and SHA-256 objects (through the real
// libumbrane.so) against md5sum and sha256sum over the same 1 GiB file, in one run.
// The file is made once under $TMPDIR (or /var/tmp) and read warm from the page cache,
// so the figures compare the hashing, not the disk.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "umbrane/hash.h"

namespace {

constexpr int64_t kFileSize = int64_t{1} << 30;
constexpr size_t kReadSize = size_t{1} << 20;

const std::string& BenchFile() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir != nullptr ? dir : "/var/tmp") + "/velnor-hash-bench.bin";
        std::error_code ec;
        if (std::filesystem::file_size(p, ec) != static_cast<uintmax_t>(kFileSize)) {
            int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::vector<uint64_t> block(kReadSize / 8);
            std::mt19937_64 random(1);
            for (int64_t done = 0; done < kFileSize; done += kReadSize) {
                for (auto& word : block) word = random();
                if (write(fd, block.data(), kReadSize) != static_cast<ssize_t>(kReadSize)) abort();
            }
            close(fd);
        }
        return p;
    }();
    return path;
}

Umbrane::CreateInstanceFunction Engine() {
    static void* library = dlopen(UMBRANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) abort();
    return reinterpret_cast<Umbrane::CreateInstanceFunction>(dlsym(library, "CreateInstance"));
}

void HashWithEngine(benchmark::State& state, const GUID& classId) {
    void* object = nullptr;
    if (Engine()(&classId, &Umbrane::IHashAlgorithm::kIid, &object) != S_OK) abort();
    auto hash = platform::com::ComPtr<Umbrane::IHashAlgorithm>::Attach(
        static_cast<Umbrane::IHashAlgorithm*>(object));
    std::vector<uint8_t> buffer(kReadSize);
    for (auto _ : state) {
        int fd = open(BenchFile().c_str(), O_RDONLY | O_CLOEXEC);
        hash->Initialize();
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
            hash->TransformBlock(buffer.data(), static_cast<uint64_t>(n));
        }
        close(fd);
        SAFEARRAY* digest = nullptr;
        hash->TransformFinalBlock(&digest);
        SafeArrayDestroy(digest);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void HashWithTool(benchmark::State& state, const char* tool) {
    const std::string command = std::string(tool) + " " + BenchFile() + " > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) abort();
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void EngineMD5(benchmark::State& s) { HashWithEngine(s, Umbrane::IMD5::kIid); }
void EngineSHA256(benchmark::State& s) { HashWithEngine(s, Umbrane::ISHA256::kIid); }
void Md5sum(benchmark::State& s) { HashWithTool(s, "md5sum"); }
void Sha256sum(benchmark::State& s) { HashWithTool(s, "sha256sum"); }

// Real time, since the tools run in child processes.
BENCHMARK(Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(EngineMD5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(EngineSHA256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
