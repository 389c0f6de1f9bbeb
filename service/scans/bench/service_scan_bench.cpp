// One custom scan through the running service: the request, every file through the worker
// and the engine, the events, to the task's end. The service is the one the script
// service_scan_bench.sh starts (VELNOR_ROOT names its folder); the folders to scan come in
// VELNOR_BENCH_PATHS, separated by ":".
//
//   VELNOR_ROOT=... VELNOR_BENCH_PATHS=/usr/bin:/usr/lib bench_velnor_scans_service_scan_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"
#include "platform/text.h"

namespace {

void BM_ServiceCustomScan(benchmark::State& state) {
    const char* paths = std::getenv("VELNOR_BENCH_PATHS");
    ServiceScanFilesRequest request;
    std::stringstream list(paths ? paths : "/usr/bin:/usr/lib");
    for (std::string path; std::getline(list, path, ':');) {
        request.Paths.push_back(platform::FromUtf8(path));
    }
    int64_t scanned = 0;
    for (auto _ : state) {
        Kestrin::Pipe requests(u"\\\\.\\pipe\\velnor", Kestrin::Pipe::ClientEnd, 0);
        Kestrin::Pipe events(u"\\\\.\\pipe\\velnor-events", Kestrin::Pipe::ClientEnd, 0);
        if (!requests.Connect() || !events.Connect()) {
            state.SkipWithError("no service answers (VELNOR_ROOT)");
            return;
        }
        // The engine looks for what the driver's default flags ask: known threats, suspicious
        // files, archive members.
        ServiceArchiveScanRequestResponse archives;
        archives.IsEnabled = true;
        requests.WriteMessage(ServiceRequest::Make<ServiceRequestKind::SetArchiveScan>(archives));
        requests.ReadMessage();
        ServiceSuspiciousScanRequestResponse suspicious;
        suspicious.IsEnabled = true;
        requests.WriteMessage(
            ServiceRequest::Make<ServiceRequestKind::SetSuspiciousScan>(suspicious));
        requests.ReadMessage();
        requests.WriteMessage(ServiceRequest::Make<ServiceRequestKind::ScanFiles>(request));
        ServiceResponse response;
        BinaryReader reader(requests.ReadMessage());
        response.Deserialize(reader);
        auto task = response.ArgumentAs<ServiceScanTaskResponse>();
        if (!task) {
            state.SkipWithError("no task");
            return;
        }
        for (;;) {
            SerializedObject message = events.ReadMessage();
            if (message.Empty() && events.GetState() != Kestrin::Pipe::Connected) {
                state.SkipWithError("the events pipe broke");
                return;
            }
            ServiceEvent event;
            BinaryReader eventReader(message);
            event.Deserialize(eventReader);
            if (event.Kind != ServiceEventKind::TaskEnd) continue;
            auto end = event.ArgumentAs<ServiceScanTaskEndArgument>();
            if (end && end->TaskId == task->TaskId) {
                scanned = end->ScannedObjectCount;
                break;
            }
        }
    }
    state.counters["files"] = static_cast<double>(scanned);
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(scanned), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServiceCustomScan)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
