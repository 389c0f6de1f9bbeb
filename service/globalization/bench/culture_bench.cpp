// Figures for the culture upper-casing the service runs on every scanned path.
#include <benchmark/benchmark.h>

#include <string>

#include "velnor/globalization/globalization.h"

namespace {

const std::u16string kPath =
    u"/home/user/Documents/Reports/2024/quarterly-\u00e9t\u00e9-summary.pdf";

void BM_CultureUpperCase(benchmark::State& state) {
    const auto& culture = Kestrin::Globalization::CultureInfo::SystemDefault();
    for (auto _ : state)
        benchmark::DoNotOptimize(Kestrin::Globalization::TextInfo::ToUpper(culture, kPath));
    state.SetBytesProcessed(state.iterations() * kPath.size() * 2);
}
BENCHMARK(BM_CultureUpperCase);

}  // namespace

BENCHMARK_MAIN();
