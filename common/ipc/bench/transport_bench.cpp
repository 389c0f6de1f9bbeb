// Round trip of a small request through the service's pipe server (a trivial handler, and
// request 36 through a running service), and the rate at which a broadcast reaches ten
// clients. Prints the median and 99th percentile of each round trip as counters
// (microseconds).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/pipe_server.h"

using Kestrin::KestrinPipeServer;
using Kestrin::Pipe;

namespace {

std::u16string NextPipeName() {
    static int counter = 0;
    return u"\\\\.\\pipe\\bench" + std::u16string(1, u'a' + (counter++ % 26));
}

void AnswerScanTask(void*, Kestrin::NamedPipeServer*, const Kestrin::PeerCredentials&,
                    const SerializedObject& message, SerializedObject& reply) {
    ServiceRequest request(message);
    ServiceScanTaskResponse answer;
    answer.TaskId = 133'000'000'000'000'000;
    reply = ServiceResponse::Make<ServiceResponseKind::ScanTask>(answer);
}

bool ConnectRetrying(Pipe& pipe) {
    for (int i = 0; i < 5000; ++i) {
        if (pipe.Connect()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Sends request and waits for its reply once per iteration; reports the median and 99th
// percentile round trip.
void MeasureRoundTrips(benchmark::State& state, Pipe& client, const SerializedObject& request) {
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
            state.SkipWithError("the server answered empty");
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

void BM_SmallRequestRoundTrip(benchmark::State& state) {
    KestrinPipeServer server(NextPipeName());
    server.RequestHandlers().Add(nullptr, &AnswerScanTask);
    server.StartPending();
    Pipe client(server.PipeName(), Pipe::ClientEnd, 0);
    if (!ConnectRetrying(client)) {
        state.SkipWithError("cannot connect");
        return;
    }
    MeasureRoundTrips(state, client,
                      ServiceRequest::MakeSimple(ServiceRequestKind::QuickScan));
}
BENCHMARK(BM_SmallRequestRoundTrip)->UseRealTime()->MinTime(2.0);

// The running service's folder: VELNOR_ROOT as the bench was started (main then gives the
// bench's own servers a folder of their own).
std::string& ServiceRoot() {
    static std::string root;
    return root;
}

// Request 36 (GetSystemInfo) through the running service, whose folder VELNOR_ROOT names
// (scripts/bench-service.sh starts one): its pipe server, dispatcher and components, read
// beside the trivial handler above. Skipped without a service.
void BM_ServiceSystemInfoRoundTrip(benchmark::State& state) {
    if (ServiceRoot().empty()) {
        state.SkipWithError("no service answers (VELNOR_ROOT)");
        return;
    }
    // The pipe's path is found under VELNOR_ROOT when it connects.
    const std::string own = ::getenv("VELNOR_ROOT");
    ::setenv("VELNOR_ROOT", ServiceRoot().c_str(), 1);
    Pipe client(u"\\\\.\\pipe\\velnor", Pipe::ClientEnd, 0);
    const bool connected = client.Connect();
    ::setenv("VELNOR_ROOT", own.c_str(), 1);
    if (!connected) {
        state.SkipWithError("no service answers (VELNOR_ROOT)");
        return;
    }
    MeasureRoundTrips(state, client,
                      ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo));
}
BENCHMARK(BM_ServiceSystemInfoRoundTrip)->UseRealTime()->MinTime(2.0);

// Events per second that reach every one of ten clients (each reads on its own thread).
void BM_BroadcastToTenClients(benchmark::State& state) {
    constexpr int kClients = 10;
    KestrinPipeServer server(NextPipeName());
    server.StartPending();
    std::vector<std::unique_ptr<Pipe>> requests, events;
    for (int i = 0; i < kClients; ++i) {
        requests.push_back(std::make_unique<Pipe>(server.PipeName(), Pipe::ClientEnd, 0));
        events.push_back(std::make_unique<Pipe>(server.EventsPipeName(), Pipe::ClientEnd, 0));
        if (!ConnectRetrying(*requests.back()) || !ConnectRetrying(*events.back())) {
            state.SkipWithError("cannot connect");
            return;
        }
    }
    while (server.CountInState(Pipe::Connected).second < kClients) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<int64_t> received{0};
    std::vector<std::thread> readers;
    for (auto& pipe : events) {
        readers.emplace_back([&received, &pipe] {
            while (pipe->GetState() == Pipe::Connected) {
                if (!pipe->ReadMessage().Empty()) received.fetch_add(1);
            }
        });
    }
    ServiceUpdateProgressArgument progress;
    progress.Percent = 42;
    const SerializedObject event = ServiceEvent::MakeUpdateProgress(progress);
    constexpr int64_t kBurst = 1000;
    int64_t sent = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kBurst; ++i) server.Broadcast(event);
        sent += kBurst;
        while (received.load() < sent * kClients) std::this_thread::yield();
    }
    state.SetItemsProcessed(sent);  // broadcasts, each delivered to all ten
    for (auto& pipe : events) pipe->Close();
    for (auto& reader : readers) reader.join();
}
BENCHMARK(BM_BroadcastToTenClients)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    char root[] = "/tmp/velnor-bench-XXXXXX";
    if (::mkdtemp(root) == nullptr) return 1;
    if (const char* service = ::getenv("VELNOR_ROOT")) ServiceRoot() = service;
    ::setenv("VELNOR_ROOT", root, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
