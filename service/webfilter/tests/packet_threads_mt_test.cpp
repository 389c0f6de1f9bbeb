// The packet threads over the real network filter: vnetflt in a network namespace of the
// test's own (198.18.0.1, joined by a veth pair to 198.18.0.2), the service's filter and
// channels. With the real engine behind a gate that holds the check of one name for as long
// as the test wants: while one thread judges that name, the queries behind it are read,
// judged and answered by the others. And the channels over the rings, each side asleep when
// the other writes. The machine's own namespace and firewall are never touched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/private_network.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"
#include "support/web_filter_support.h"

namespace Velnor::NetFilter {
namespace {

using namespace std::chrono_literals;
using namespace web_filter_testing;

// The engine, but a URL check of one chosen name waits until the test lets it go (at most
// 30 s, so that a failing test still ends).
class GatedEngine final : public Umbrane::IUmbrane {
  public:
    explicit GatedEngine(std::shared_ptr<Umbrane::IUmbrane> engine) : engine_(std::move(engine)) {}

    void Hold(const std::u16string& url) {
        std::lock_guard hold(lock_);
        held_ = url;
    }
    bool WaitUntilChecking() {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, 10s, [&] { return checking_; });
    }
    bool Checking() {
        std::lock_guard hold(lock_);
        return checking_;
    }
    // The URLs asked so far, in order.
    std::vector<std::u16string> Asked() {
        std::lock_guard hold(lock_);
        return asked_;
    }
    void LetGo() {
        std::lock_guard hold(lock_);
        released_ = true;
        changed_.notify_all();
    }

    HRESULT ScanUrlAsync(BSTR url, Umbrane::ITask** task) override {
        {
            std::unique_lock hold(lock_);
            if (url != nullptr) asked_.emplace_back(url, SysStringLen(url));
            if (url != nullptr && !held_.empty() && std::u16string(url, SysStringLen(url)) == held_) {
                checking_ = true;
                changed_.notify_all();
                changed_.wait_for(hold, 30s, [&] { return released_; });
                checking_ = false;
            }
        }
        return engine_->ScanUrlAsync(url, task);
    }
    HRESULT QueryInterface(REFIID iid, void** object) override { return engine_->QueryInterface(iid, object); }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetName(BSTR* name) override { return engine_->GetName(name); }
    HRESULT GetVersion(int32_t* version) override { return engine_->GetVersion(version); }
    HRESULT Initialize(BSTR folder) override { return engine_->Initialize(folder); }
    HRESULT GetDatabaseInfo(int32_t index, Umbrane::IDatabaseInfo** info) override {
        return engine_->GetDatabaseInfo(index, info);
    }
    HRESULT GetDatabaseCount(int32_t* count) override { return engine_->GetDatabaseCount(count); }
    HRESULT ScanFileAsync(BSTR path, uint32_t flags, Umbrane::IFileScanTaskEventListener* listener,
                          Umbrane::ITask** task) override {
        return engine_->ScanFileAsync(path, flags, listener, task);
    }
    HRESULT Reserved() override { return engine_->Reserved(); }
    HRESULT ScanFile(BSTR path, int32_t flags, Umbrane::IFileScanResult** result) override {
        return engine_->ScanFile(path, flags, result);
    }
    HRESULT ScanMemory(const uint8_t* data, uint64_t size, int32_t flags, Umbrane::IFileScanResult** result) override {
        return engine_->ScanMemory(data, size, flags, result);
    }
    HRESULT IsTemporaryPath(BSTR path) override { return engine_->IsTemporaryPath(path); }
    HRESULT GetDigitalSignature(BSTR path, Umbrane::IDigitalSignature** signature) override {
        return engine_->GetDigitalSignature(path, signature);
    }

  private:
    std::shared_ptr<Umbrane::IUmbrane> engine_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::u16string held_;
    std::vector<std::u16string> asked_;
    bool checking_ = false, released_ = false;
};

class PacketThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto made = pair_.Make(); made != testing_support::VethPair::Made::kReady) {
            if (made == testing_support::VethPair::Made::kUnsupported) GTEST_SKIP() << pair_.Why();
            FAIL() << pair_.Why();
        }
        ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1);
        WriteSignatureFolder(signatures_.Path(), "3 blocked.test/\n");
        auto engine = LoadEngine(signatures_.Path());
        ASSERT_TRUE(engine);
        gate_ = std::make_shared<GatedEngine>(engine);

        // A resolver's socket in the server's namespace; the queries come from the client's.
        sender_ = testing_support::VethPair::UdpSocketIn(pair_.A());
        resolver_ = testing_support::VethPair::UdpSocketIn(pair_.B());
        ASSERT_GE(sender_, 0);
        ASSERT_GE(resolver_, 0);
        sockaddr_in local{AF_INET, htons(53), {inet_addr("198.18.0.2")}, {}};
        ASSERT_EQ(::bind(resolver_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

        daemon_ = testing_support::Spawn({"ip", "netns", "exec", pair_.A(), VNETFLT_PROGRAM}).Release();
        const std::string ready = root_.Path() + "/run/velnor/drivers/vnetflt.ready";
        ASSERT_TRUE(testing_support::WaitUntil([&] { return ::access(ready.c_str(), F_OK) == 0; }, 10s));

    }
    // The service's packet threads, three of them.
    void StartWebFilter() {
        WebFilterSite site;
        site.filtering = [] { return true; };
        site.engine = [this] { return std::shared_ptr<Umbrane::IUmbrane>(gate_, gate_.get()); };
        site.databaseVersion = [] { return 1; };
        auto verdicts = std::make_shared<DomainVerdicts>(site);
        ASSERT_TRUE(StartNetFilterDevice(device_, [&] {
            filter_ = std::make_unique<WebFilter>(engine_testing::TestEngineLibrary(), verdicts, MakeDevicePorts(device_, 3));
            filter_->Start();
        })) << std::strerror(errno);
    }
    void TearDown() override {
        if (gate_) gate_->LetGo();
        if (filter_) filter_->Stop();
        device_ = {};
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        for (int fd : {sender_, resolver_})
            if (fd >= 0) ::close(fd);
        ::unsetenv("VELNOR_ROOT");
    }

    void Ask(const std::string& name) {
        const Bytes query = DnsQuery(name);
        sockaddr_in to{AF_INET, htons(53), {inet_addr("198.18.0.2")}, {}};
        ASSERT_EQ(::sendto(sender_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(query.size()));
    }
    // The question name of the next query that reached the resolver within the time; "" when none did.
    std::string Reached(std::chrono::milliseconds within) {
        pollfd p{resolver_, POLLIN, 0};
        if (::poll(&p, 1, int(within.count())) <= 0) return "";
        uint8_t buffer[512];
        const ssize_t got = ::recv(resolver_, buffer, sizeof buffer, 0);
        std::string name;
        for (ssize_t at = 12; at < got && buffer[at] != 0 && at + 1 + buffer[at] <= got; at += 1 + buffer[at])
            name += (name.empty() ? "" : ".") + std::string(reinterpret_cast<char*>(buffer) + at + 1, buffer[at]);
        return name;
    }

    // One after another, each only once the one before reached the resolver: every one is
    // read and judged while the held check still runs, well within the time a real check
    // may take (1.5 s). Then the held one goes on once let go.
    void ExpectQueriesAnsweredWhileTheCheckLasts() {
        std::chrono::steady_clock::duration longest{};
        for (int i = 0; i < 20; ++i) {
            const std::string name = "q" + std::to_string(i) + ".test";
            const auto asked = std::chrono::steady_clock::now();
            Ask(name);
            EXPECT_EQ(Reached(1s), name) << "a query waited behind the slow check";
            longest = std::max(longest, std::chrono::steady_clock::now() - asked);
        }
        EXPECT_TRUE(gate_->Checking()) << "the slow check ended before the queries behind it";
        RecordProperty("longest_wait_us",
                       int(std::chrono::duration_cast<std::chrono::microseconds>(longest).count()));
        std::printf("longest wait of a query behind the slow check: %.2f ms\n",
                    std::chrono::duration<double, std::milli>(longest).count());
        gate_->LetGo();
        EXPECT_EQ(Reached(5s), "slow.test");
    }

    // Packets that passed the chain's rule for the daemon's own mark: sent anew, not let go.
    std::string InjectedCount() {
        const std::string saved =
            testing_support::RunCommand("ip netns exec " + pair_.A() + " iptables-save -c -t mangle");
        const size_t rule = saved.find("-A VNETFLT-0-OUT -m mark");
        const size_t open = saved.rfind('[', rule);
        if (rule == std::string::npos || open == std::string::npos) return "none";
        return saved.substr(open + 1, saved.find(':', open) - open - 1);
    }

    testing_support::VethPair pair_{"pthr"};
    testing_support::TempFolder root_, signatures_;
    std::shared_ptr<GatedEngine> gate_;
    int sender_ = -1, resolver_ = -1;
    pid_t daemon_ = -1;
    NetFilterDevice device_;
    std::unique_ptr<WebFilter> filter_;
};

TEST_F(PacketThreads, QueriesBehindASlowCheckAreAnsweredWhileItLasts) {
    StartWebFilter();
    gate_->Hold(u"slow.test");
    Ask("slow.test");
    ASSERT_TRUE(gate_->WaitUntilChecking()) << "the held name never reached the engine";
    ExpectQueriesAnsweredWhileTheCheckLasts();
}

// In a run of queries a check keeps the thread that read it reading (most end at once); one
// that lasts hands the reading on at the timer's tick.
TEST_F(PacketThreads, QueriesBehindASlowCheckInARunAreAnsweredWhileItLasts) {
    StartWebFilter();
    gate_->Hold(u"slow.test");
    // Each asked as soon as the one before reached the resolver: the threads look for the
    // next without sleeping, and the held one comes as the next of the run.
    for (int i = 0; i < 300; ++i) {
        const std::string name = "r" + std::to_string(i) + ".test";
        Ask(name);
        ASSERT_EQ(Reached(1s), name);
    }
    Ask("slow.test");
    ASSERT_TRUE(gate_->WaitUntilChecking()) << "the held name never reached the engine";
    ExpectQueriesAnsweredWhileTheCheckLasts();
}

// The segments of one connection are judged one at a time and in order, whichever thread
// reads them: the second request of a connection is not looked at while the first one's
// check lasts, though the packets of others pass meanwhile.
TEST_F(PacketThreads, AConnectionsNextSegmentWaitsForTheCheckOfItsFirst) {
    StartWebFilter();
    const int listener = SocketIn(pair_.B(), SOCK_STREAM), client = SocketIn(pair_.A(), SOCK_STREAM);
    ASSERT_GE(listener, 0);
    ASSERT_GE(client, 0);
    sockaddr_in server{AF_INET, htons(80), {inet_addr("198.18.0.2")}, {}};
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each request a segment at once

    gate_->Hold(u"slow.test/first");
    const std::string first = "GET /first HTTP/1.1\r\nHost: slow.test\r\n\r\n";
    const std::string second = "GET /second HTTP/1.1\r\nHost: slow.test\r\n\r\n";
    ASSERT_EQ(::send(client, first.data(), first.size(), 0), ssize_t(first.size()));
    ASSERT_TRUE(gate_->WaitUntilChecking()) << "asked: " << gate_->Asked().size();
    ASSERT_EQ(::send(client, second.data(), second.size(), 0), ssize_t(second.size()));
    Ask("during.test");
    EXPECT_EQ(Reached(1s), "during.test") << "another packet waited behind the connection";
    std::this_thread::sleep_for(200ms);
    for (const std::u16string& url : gate_->Asked())
        EXPECT_EQ(url.find(u"second"), std::u16string::npos) << "the second request was judged before the first";

    gate_->LetGo();
    std::string got;
    char buffer[512];
    while (got.size() < first.size() + second.size()) {
        pollfd p{accepted, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(accepted, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    EXPECT_EQ(got, first + second);
    const auto asked = gate_->Asked();
    const auto at = [&](std::u16string_view part) {
        return std::find_if(asked.begin(), asked.end(), [&](const std::u16string& u) { return u.find(part) != u.npos; });
    };
    EXPECT_LT(at(u"first"), at(u"second")) << "both were checked, in order";
    for (int fd : {accepted, client, listener}) ::close(fd);
}

// Packets and verdicts through the rings in shared memory, each side asleep when the other
// writes: the channels judge each packet 20 ms and the queries come 20 ms apart, so only the
// doorbells wake them; each packet is named by its read's id and goes on itself.
TEST_F(PacketThreads, ChannelsOverTheRingsAreWokenFromSleepByTheDoorbell) {
    ASSERT_TRUE(StartNetFilterDevice(device_, nullptr, false)) << std::strerror(errno);
    auto rings = OpenRings(device_.handle.Get());
    ASSERT_TRUE(rings) << std::strerror(errno);
    EXPECT_FALSE(OpenRings(device_.handle.Get())) << "one pair of rings per handle";
    EXPECT_EQ(errno, EBADFD);
    auto ports = PacketChannel::Open(device_.handle.Get(), 2, std::move(rings));
    ASSERT_EQ(ports.size(), 2u);
    std::atomic<int> judged{0};
    std::vector<std::thread> threads;
    for (auto& port : ports) {
        threads.emplace_back([&judged, p = port.get()] {
            std::vector<ReceivedPacket> packets;
            while (p->Receive(packets, 8)) {
                for (ReceivedPacket& packet : packets) {
                    EXPECT_NE(packet.id, 0u) << "a packet of the ring is named";
                    std::this_thread::sleep_for(20ms);
                    p->Pass(packet);
                    ++judged;
                }
                packets.clear();
                p->Flush();
            }
        });
    }
    for (int i = 0; i < 5; ++i) {
        const std::string name = "ring" + std::to_string(i) + ".test";
        Ask(name);
        EXPECT_EQ(Reached(400ms), name) << "each side is woken at once, not by a timer";
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(InjectedCount(), "0") << "each held packet itself went on";
    ports.front()->Close();
    for (auto& t : threads) t.join();
    EXPECT_EQ(judged, 5);
}

}  // namespace
}  // namespace Velnor::NetFilter
