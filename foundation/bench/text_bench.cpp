// Figures for the text paths the service runs per scanned file, per packet and per log line.
#include <benchmark/benchmark.h>

#include <string>

#include "kestrin/encoding.h"
#include "kestrin/format.h"
#include "kestrin/guid.h"
#include "kestrin/net.h"

namespace {

const std::u16string kPath =
    u"/home/user/Documents/Reports/2024/quarterly-\u00e9t\u00e9-summary.pdf";

void BM_FormatLogLine(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Kestrin::Format(u"Copy file error: %s - errorCode: %d", kPath, uint32_t{5}));
}
BENCHMARK(BM_FormatLogLine);

void BM_FormatPercentEscape(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Kestrin::FormatA("%%%02x", char(0xE9)));
}
BENCHMARK(BM_FormatPercentEscape);

void BM_Utf8RoundTrip(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Kestrin::Encoding::FromUtf8(Kestrin::Encoding::Utf8FromWide(kPath)));
    state.SetBytesProcessed(state.iterations() * kPath.size() * 2);
}
BENCHMARK(BM_Utf8RoundTrip);

void BM_HostIsAddress(benchmark::State& state) {
    Kestrin::Net::IpAddress address;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kestrin::Net::TryParseIPv4("www.example.com", address));
        benchmark::DoNotOptimize(Kestrin::Net::TryParseIPv6("2001:db8::ff00:42%3", address));
    }
}
BENCHMARK(BM_HostIsAddress);

void BM_GuidTextRoundTrip(benchmark::State& state) {
    GUID guid = Kestrin::Guid::NewGuid();
    for (auto _ : state)
        benchmark::DoNotOptimize(Kestrin::Guid::TryParse(Kestrin::Guid::ToString(guid), guid));
}
BENCHMARK(BM_GuidTextRoundTrip);

void BM_NewGuid(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Kestrin::Guid::NewGuid());
}
BENCHMARK(BM_NewGuid);

}  // namespace

BENCHMARK_MAIN();
