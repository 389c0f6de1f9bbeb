// What making a host name's domain-cache key costs per name, over the real engine library's
// MD5: from the name's bytes (as the packet threads make it) beside the same key from the
// name widened to the engine's UTF-16 text first, for names with and without an "i" (the
// letter a Turkic locale maps otherwise, which the ASCII path checks the locale for).
//
//   bench_velnor_webfilter_domain_key_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "velnor/engine/engine_library.h"
#include "velnor/webfilter/domain_verdict_cache.h"

namespace {

using Velnor::WebFilter::DomainVerdictCache;

std::vector<std::string> Names(const char* format) {
    std::vector<std::string> names;
    for (unsigned i = 0; i < 1024; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, format, i);
        names.emplace_back(name);
    }
    return names;
}

void Keys(benchmark::State& state, const char* format, bool widened) {
    Velnor::Engine::EngineLibrary engine(UMBRANE_LIBRARY_PATH);
    const DomainVerdictCache cache(engine);
    const std::vector<std::string> names = Names(format);
    size_t i = 0;
    for (auto _ : state) {
        const std::string& name = names[i++ % names.size()];
        if (widened) {
            std::u16string wide(name.size(), u'\0');
            std::copy(name.begin(), name.end(), wide.begin());
            benchmark::DoNotOptimize(cache.KeyOf(wide));
        } else {
            benchmark::DoNotOptimize(cache.KeyOf(std::string_view(name)));
        }
    }
}

void FromBytes(benchmark::State& state) { Keys(state, "www.shop%u.example.test", false); }
void FromWidened(benchmark::State& state) { Keys(state, "www.shop%u.example.test", true); }
void FromBytesWithI(benchmark::State& state) { Keys(state, "mail.wiki%u.example.test", false); }
void FromWidenedWithI(benchmark::State& state) { Keys(state, "mail.wiki%u.example.test", true); }

BENCHMARK(FromBytes);
BENCHMARK(FromWidened);
BENCHMARK(FromBytesWithI);
BENCHMARK(FromWidenedWithI);

}  // namespace

BENCHMARK_MAIN();
