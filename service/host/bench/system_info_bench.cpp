// Round trip of request 36 (GetSystemInfo) through the running service: the client's write,
// the service's pipe server, dispatcher and components, the reply. The service is the one
// scripts/bench-service.sh starts (VELNOR_ROOT names its folder). Prints the median and
// 99th percentile as counters (microseconds), as the transport's own bench does for a
// trivial handler, so that the two read side by side.
//
//   VELNOR_ROOT=... bench_velnor_host_system_info_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"

namespace {

void BM_SystemInfoRoundTrip(benchmark::State& state) {
    Kestrin::Pipe client(u"\\\\.\\pipe\\velnor", Kestrin::Pipe::ClientEnd, 0);
    if (!client.Connect()) {
        state.SkipWithError("no service answers (VELNOR_ROOT)");
        return;
    }
    const SerializedObject request = ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo);
    std::vector<double> micros;
    micros.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        client.WriteMessage(request);
        const SerializedObject reply = client.ReadMessage();
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        if (reply.Empty()) {
            state.SkipWithError("the service answered empty");
            return;
        }
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    client.Close();
}
BENCHMARK(BM_SystemInfoRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
