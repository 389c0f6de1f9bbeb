// The packet threads' handling of DNS queries, in process: no daemon, no kernel, no
// device round trip. A stand-in port per thread hands queries to the web filter's packet
// threads and takes their answers and re-injections, with a uas set of 1,000,000 blocked
// names (stored or LZMA pages) and 64 queries in flight; it reports queries/s and the
// latency each query spends in the threads against filtering off. What the product does
// end to end (vnetflt, the service, the kernel queue, a real resolver) is measured by
// drivers/netfilter/bench/web_filter_e2e_bench.sh.
//
//   bench_velnor_webfilter_packet_handling_in_process_bench [--benchmark_filter=...]
//
// Mixes: off (filtering off: every query passes unexamined), cached (allowed names found
// in the clean cache), uncached (allowed names never seen, each asked of the engine),
// blocked (each asked of the engine, answered with a forged address), mixed (70% cached,
// 20% uncached, 10% blocked). Counters: queries/s, p50 and p99 latency in microseconds
// from handing a query to a packet thread to its answer or re-injection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "platform/testing/temp_folder.h"
#include "support/web_filter_support.h"
#include "velnor/webfilter/domain_verdict_cache.h"

namespace {

using namespace web_filter_testing;
using namespace Velnor::NetFilter;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlockedNames = 1000000;
constexpr int kInFlight = 64;
constexpr int kCachedNames = 1000;
constexpr int kBatch = 20000;

enum Mix { kOff, kCached, kUncached, kBlocked, kMixed };

// The i-th name of the set's block list.
std::string BlockedName(size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "blocked%07zu.test", i);
    return name;
}

// One packet thread's queue; what it sends completes a query and starts the slot's next.
class Lane final : public PacketPort {
  public:
    explicit Lane(std::function<void(uint16_t slot)> done) : done_(std::move(done)) {}
    void Push(Bytes packet) {
        std::lock_guard hold(lock_);
        queue_.push_back(std::move(packet));
        changed_.notify_one();
    }
    void Close() override {
        std::lock_guard hold(lock_);
        closed_ = true;
        changed_.notify_all();
    }
    bool Receive(std::vector<ReceivedPacket>& packets, size_t max) override {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) {
            errno = ECANCELED;
            return false;
        }
        taken_.clear();
        while (!queue_.empty() && taken_.size() < max) {
            taken_.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        for (Bytes& p : taken_) packets.push_back({p.data(), uint32_t(p.size()), NetFilterAddress{}});
        return true;
    }
    void Send(const uint8_t* packet, uint32_t length, const NetFilterAddress& address) override {
        const PacketHeaders h = ParsePacket(packet, length);
        if (h.udp == nullptr) return;
        // The slot is the query's source port: the answer's destination.
        done_(address.direction == 0 ? Read16(h.udp) : Read16(h.udp + 2));
    }
    void Discard(const uint8_t*, uint32_t, const NetFilterAddress&) override {}

  private:
    std::function<void(uint16_t)> done_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Bytes> queue_;
    std::vector<Bytes> taken_;
    bool closed_ = false;
};

struct World {
    testing_support::TempFolder folder, cacheFolder;
    std::shared_ptr<Umbrane::IUmbrane> engine;
    Velnor::WebFilter::DomainVerdictCache cache{engine_testing::TestEngineLibrary()};
    std::atomic<bool> filtering{true};
    std::shared_ptr<DomainVerdicts> verdicts;

    explicit World(bool lzma) {
        std::vector<Sig::Record> records;
        records.reserve(kBlockedNames);
        std::string list;
        for (size_t i = 0; i < kBlockedNames; ++i) {
            list += "3 " + BlockedName(i) + "/\n";
            if (list.size() > (1 << 20) || i + 1 == kBlockedNames) {
                auto part = Sig::ParseUrlList(list, 32);
                records.insert(records.end(), part.begin(), part.end());
                list.clear();
            }
        }
        WriteSignatureFolder(folder.Path(), records, lzma);
        engine = LoadEngine(folder.Path());
        if (!engine) throw std::runtime_error("the engine did not load");
        cache.SetCacheFolder(std::u16string(cacheFolder.WidePath()));
        WebFilterSite site;
        site.filtering = [this] { return filtering.load(); };
        site.engine = [this] { return engine; };
        site.databaseVersion = [] { return 1; };
        site.cache = &cache;
        site.blocked = [](const std::string&, DomainVerdict) {};
        verdicts = std::make_shared<DomainVerdicts>(site);
        verdicts->SetLocalNetworks({});
        for (int i = 0; i < kCachedNames; ++i) verdicts->Get(CachedName(i));
    }
    static std::string CachedName(int i) { return "cached" + std::to_string(i) + ".test"; }
};

World& WorldOf(bool lzma) {
    static std::unique_ptr<World> worlds[2];
    if (!worlds[lzma]) worlds[lzma] = std::make_unique<World>(lzma);
    return *worlds[lzma];
}

void DnsThroughTheFilter(benchmark::State& state) {
    const bool lzma = state.range(0) != 0;
    const Mix mix = Mix(state.range(1));
    World& world = WorldOf(lzma);
    world.filtering = mix != kOff;
    const int lanes = int(PacketThreads());

    std::atomic<uint64_t> fresh{0};
    std::vector<Clock::time_point> started(kInFlight);
    std::vector<double> latencies;
    std::mutex doneLock;
    std::condition_variable allDone;
    int completed = 0, issued = 0, target = 0;
    std::vector<Lane*> ports;
    thread_local std::minstd_rand random{std::random_device{}()};

    auto nextName = [&]() -> std::string {
        int pick = mix == kMixed ? int(random() % 10) : 0;
        Mix kind = mix == kMixed ? (pick < 7 ? kCached : pick < 9 ? kUncached : kBlocked) : mix;
        switch (kind) {
            case kOff:
            case kCached:
                return World::CachedName(int(random() % kCachedNames));
            case kUncached:
                return "fresh" + std::to_string(fresh.fetch_add(1)) + "-" +
                       std::to_string(uintptr_t(&fresh) & 0xFFFF) + ".test";
            default:
                return BlockedName(random() % kBlockedNames);
        }
    };
    std::function<void(uint16_t)> issue = [&](uint16_t slot) {
        Bytes query = Udp("198.18.0.1", "198.18.0.2", slot, 53, DnsQuery(nextName()));
        started[slot - 1024] = Clock::now();
        ports[slot % ports.size()]->Push(std::move(query));
    };
    auto done = [&](uint16_t slot) {
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - started[slot - 1024]).count();
        bool again;
        {
            std::lock_guard hold(doneLock);
            latencies.push_back(us);
            ++completed;
            again = issued < target;
            if (again) ++issued;
            if (completed == target) allDone.notify_all();
        }
        if (again) issue(slot);
    };
    std::vector<std::unique_ptr<PacketPort>> owned;
    for (int i = 0; i < lanes; ++i) {
        auto lane = std::make_unique<Lane>(done);
        ports.push_back(lane.get());
        owned.push_back(std::move(lane));
    }
    WebFilter filter(engine_testing::TestEngineLibrary(), world.verdicts, std::move(owned));
    filter.Start();
    for (auto _ : state) {
        {
            std::lock_guard hold(doneLock);
            target += kBatch;
        }
        // Start the 64 slots; each completion issues the next query of its slot.
        {
            std::lock_guard hold(doneLock);
            issued += kInFlight;
        }
        for (int s = 0; s < kInFlight; ++s) issue(uint16_t(1024 + s));
        std::unique_lock hold(doneLock);
        allDone.wait(hold, [&] { return completed >= target; });
        // The slots still in flight drain before the next batch.
        target = completed;
    }
    filter.Stop();
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[size_t(p * double(latencies.size() - 1))];
    };
    state.SetItemsProcessed(int64_t(latencies.size()));
    state.counters["qps"] = benchmark::Counter(double(latencies.size()), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["lanes"] = lanes;
    world.filtering = true;
}

BENCHMARK(DnsThroughTheFilter)
    ->ArgNames({"lzma", "mix"})
    ->ArgsProduct({{0, 1}, {kOff, kCached, kUncached, kBlocked, kMixed}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// One verdict at a time on the calling thread, without packets: the cost of a name's
// check itself (cached allowed names; uncached allowed names each asked of the engine and
// cached; blocked names each asked of the engine).
void OneVerdict(benchmark::State& state) {
    const Mix mix = Mix(state.range(1));
    World& world = WorldOf(state.range(0) != 0);
    std::minstd_rand random{std::random_device{}()};
    static std::atomic<uint64_t> fresh{0};
    int64_t blocks = 0;
    for (auto _ : state) {
        const std::string name = mix == kUncached ? "single" + std::to_string(fresh.fetch_add(1)) + ".test"
                                 : mix == kCached ? World::CachedName(int(random() % kCachedNames))
                                                  : BlockedName(random() % kBlockedNames);
        blocks += VerdictBlocks(world.verdicts->Get(name));
    }
    state.SetItemsProcessed(state.iterations());
    // What share of the checks blocked: 1 for blocked names, 0 for the others.
    state.counters["blocked"] = benchmark::Counter(
        double(blocks) / double(std::max<int64_t>(1, state.iterations())),
        benchmark::Counter::kAvgThreads);
}

BENCHMARK(OneVerdict)
    ->ArgNames({"lzma", "mix"})
    ->ArgsProduct({{0, 1}, {kCached, kUncached, kBlocked}})
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
