// Canonicalisation and lookup keys of typical URLs, and the cost of escapes nested as deep
// as the pass limit allows (which must stay linear in the URL's length).
#include <benchmark/benchmark.h>

#include <string>

#include "umbrane/url/canonical_url.h"

namespace {

using namespace Umbrane::Url;

const char* const kUrls[] = {
    "http://www.example.test/index.html",
    "HTTP://User:Pass@Sub.Domain.Example.TEST:8080/a/./b/../c/d.php?id=1&x=%2541#top",
    "http://b%C3%BCcher.example/%7Euser/path/to/some/deep/file.html?q=1",
    "http://0x7f.1/download/setup.exe",
};

void BM_Canonicalize(benchmark::State& state) {
    for (auto _ : state) {
        for (const char* url : kUrls) benchmark::DoNotOptimize(Canonicalize(url));
    }
    state.SetItemsProcessed(state.iterations() * std::size(kUrls));
}
BENCHMARK(BM_Canonicalize);

void BM_LookupKeys(benchmark::State& state) {
    for (auto _ : state) {
        for (const char* url : kUrls) benchmark::DoNotOptimize(GetLookupKeys(*Canonicalize(url)));
    }
    state.SetItemsProcessed(state.iterations() * std::size(kUrls));
}
BENCHMARK(BM_LookupKeys);

// "%" + "25" * depth + "41", padded to a long query: depth + 2 passes over the text.
void BM_NestedEscapes(benchmark::State& state) {
    std::string url = "http://a.test/?%";
    for (int64_t i = 0; i < state.range(0); ++i) url += "25";
    url += "41" + std::string(state.range(1), 'x');
    for (auto _ : state) benchmark::DoNotOptimize(Canonicalize(url));
    state.SetBytesProcessed(state.iterations() * url.size());
}
BENCHMARK(BM_NestedEscapes)->Args({9998, 0})->Args({9998, 1 << 20})->Args({0, 1 << 20});

}  // namespace

BENCHMARK_MAIN();
