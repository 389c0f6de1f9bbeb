// Web protection end to end in two network namespaces of the test's own (client
// 198.18.0.1, server 198.18.0.2 over a veth pair): the network-filter daemon in the
// client's namespace, a dnsmasq resolver and small TCP servers in the server's, the
// packet threads in this process judging with the real engine on a generated uas set.
// dig and curl run in the client's namespace. The machine's own namespace and firewall
// are never touched; the namespaces go with everything in them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "ipc/envelopes.h"
#include "platform/testing/cpu_ticks.h"
#include "platform/testing/private_network.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"
#include "support/dns_load.h"
#include "support/web_filter_support.h"
#include "velnor/database/init_database.h"
#include "velnor/database/service_database.h"
#include "velnor/seams/event_sink.h"
#include "velnor/webfilter/domain_verdict_cache.h"

using Velnor::Seams::EventSink;

namespace Velnor::NetFilter {
namespace {

using namespace std::chrono_literals;
using namespace web_filter_testing;

bool WaitFor(const std::function<bool()>& condition) { return testing_support::WaitUntil(condition, 15s); }

// Standard output of a command.
std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

// A port of the server (80 unless told): records what each connection sent and answers a
// whole request with its own body.
class HttpServer {
  public:
    explicit HttpServer(const std::string& ns, uint16_t port = 80) {
        listener_ = SocketIn(ns, SOCK_STREAM);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{AF_INET, htons(port), {inet_addr("198.18.0.2")}, {}};
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener_, 16) == 0;
        thread_ = std::thread([this] { Serve(); });
    }
    ~HttpServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    bool Ok() const { return ok_; }
    // What the connections sent, in order of their ends.
    std::vector<std::string> Requests() {
        std::lock_guard hold(lock_);
        return requests_;
    }
    std::string Partial() {
        std::lock_guard hold(lock_);
        return partial_;
    }

  private:
    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) continue;
            std::string got;
            char buffer[4096];
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 10000) <= 0) break;
                ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, size_t(n));
                {
                    std::lock_guard hold(lock_);
                    partial_ = got;
                }
                if (got.find("\r\n\r\n") != std::string::npos) {
                    const std::string answer =
                        "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nreal-body";
                    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                    break;
                }
            }
            ::close(c);
            std::lock_guard hold(lock_);
            requests_.push_back(got);
        }
    }

    int listener_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::string partial_;
};

// An ICMP echo from the client's namespace to the server; true when its reply came back.
bool Ping(const std::string& ns) {
    const int fd = SocketIn(ns, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return false;
    uint8_t echo[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'v', 'e', 'l', 'n', 'o', 'r', '!', '!'};
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof echo; i += 2) sum += uint32_t(echo[i] << 8 | echo[i + 1]);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = ~(sum + (sum >> 16)) & 0xFFFF;
    echo[2] = uint8_t(sum >> 8), echo[3] = uint8_t(sum);
    sockaddr_in to{AF_INET, 0, {inet_addr("198.18.0.2")}, {}};
    bool replied = ::sendto(fd, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
    uint8_t buffer[256];
    pollfd p{fd, POLLIN, 0};
    replied = replied && ::poll(&p, 1, 5000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) >= 28 && buffer[20] == 0;
    ::close(fd);
    return replied;
}

// One exchange with a server of HttpServer: the request, then whatever comes back.
std::string Exchange(const std::string& ns, uint16_t port, const std::string& request) {
    const int fd = SocketIn(ns, SOCK_STREAM);
    sockaddr_in to{AF_INET, htons(port), {inet_addr("198.18.0.2")}, {}};
    std::string answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buffer[1024];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, size_t(n));
        }
    }
    if (fd >= 0) ::close(fd);
    return answer;
}

class RecordingSink final : public EventSink {
  public:
    // No other user's clients listen here.
    void BroadcastToOtherUser(uid_t, uid_t, const SerializedObject&) override {}
    void Broadcast(const SerializedObject& event) override {
        std::lock_guard hold(lock_);
        events_.push_back(event);
    }
    size_t Count() {
        std::lock_guard hold(lock_);
        return events_.size();
    }

  private:
    std::mutex lock_;
    std::vector<SerializedObject> events_;
};

class WebFilterNamespaces : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"dnsmasq", "dig", "curl"})
            if (Output(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
        if (const auto made = pair_.Make(); made != testing_support::VethPair::Made::kReady) {
            if (made == testing_support::VethPair::Made::kUnsupported) GTEST_SKIP() << pair_.Why();
            FAIL() << pair_.Why();
        }
        ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1);

        // The resolver: every name under the two test domains is the server.
        dnsLog_ = root_.Join("dnsmasq.log");
        resolver_ = testing_support::Spawn({"ip", "netns", "exec", pair_.B(), "dnsmasq", "--keep-in-foreground",
                                            "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                                            "--listen-address=198.18.0.2", "--bind-interfaces", "--pid-file=",
                                            "--address=/blocked.test/198.18.0.2",
                                            "--address=/allowed.test/198.18.0.2", "--log-queries",
                                            "--log-facility=" + dnsLog_})
                        .Release();
        ASSERT_TRUE(WaitFor([&] { return Dig("allowed.test A").find("198.18.0.2") != std::string::npos; }))
            << "the resolver does not answer";

        // The engine and its block list.
        WriteSignatureFolder(signatures_.Path(), "3 blocked.test/\n4 allowed.test/bad/\n");
        engine_ = LoadEngine(signatures_.Path());
        ASSERT_TRUE(engine_);
        cache_.SetCacheFolder(std::u16string(cacheFolder_.WidePath()));
        InitDatabase(database_, Database::DatabasePaths::In(data_.WidePath()), nullptr);
        log_ = std::make_unique<BlockedSiteLog>(database_, sink_, [] { return int64_t(1); });

        // The daemon in the client's namespace, then the filter.
        daemon_ = testing_support::Spawn({"ip", "netns", "exec", pair_.A(), VNETFLT_PROGRAM}).Release();
        const std::string ready = root_.Path() + "/run/velnor/drivers/vnetflt.ready";
        ASSERT_TRUE(WaitFor([&] { return ::access(ready.c_str(), F_OK) == 0; }));

        WebFilterSite site;
        site.filtering = [this] { return filtering_.load(); };
        site.engine = [this] { return engine_; };
        site.databaseVersion = [] { return 1; };
        site.cache = &cache_;
        site.blocked = [this](const std::string& text, DomainVerdict v) { log_->Post(text, v); };
        auto verdicts = std::make_shared<DomainVerdicts>(site);
        ASSERT_TRUE(StartNetFilterDevice(device_, [&] {
            filter_ = std::make_unique<WebFilter>(engine_testing::TestEngineLibrary(), verdicts,
                                                  MakeDevicePorts(device_, PacketThreads()));
            filter_->Start();
        })) << std::strerror(errno);
    }
    void TearDown() override {
        if (filter_) filter_->Stop();
        device_ = {};
        for (pid_t* child : {&daemon_, &resolver_}) {
            if (*child <= 0) continue;
            ::kill(*child, SIGTERM);
            ::waitpid(*child, nullptr, 0);
        }
        log_.reset();
        ::unsetenv("VELNOR_ROOT");
    }

    std::string Dig(const std::string& query) {
        return Output("ip netns exec " + pair_.A() + " dig @198.18.0.2 +tries=1 +time=3 " + query + " 2>&1");
    }
    std::string Curl(const std::string& path) {
        return Output("ip netns exec " + pair_.A() + " curl -s -m 10 --resolve allowed.test:80:198.18.0.2 "
                   "--resolve blocked.test:80:198.18.0.2 http://" + path + " 2>&1");
    }
    std::string DnsLog() {
        std::ifstream in(dnsLog_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Queries for q<i>.<domain> from the client's namespace, `inFlight` at a time.
    netfilter_testing::DnsLoadResult Load(size_t inFlight, size_t queries, const std::string& domain) {
        netfilter_testing::DnsLoadOptions load;
        load.inFlight = inFlight;
        load.queries = queries;
        load.timeout = 5s;
        load.limit = 180s;
        load.name = [domain](size_t i) { return "q" + std::to_string(i) + "." + domain; };
        load.socket = [this] { return SocketIn(pair_.A(), SOCK_DGRAM); };
        return netfilter_testing::RunDnsLoad(load);
    }
    // Packets the filter's kernel queue has handed to the daemon so far (the queue's id
    // sequence in the client's namespace).
    long QueuedPackets() {
        std::istringstream table(Output("ip netns exec " + pair_.A() + " cat /proc/net/netfilter/nfnetlink_queue"));
        long number, portid, total, mode, range, dropped, userDropped, sequence, one;
        while (table >> number >> portid >> total >> mode >> range >> dropped >> userDropped >> sequence >> one)
            if (number == 22016) return sequence;
        return -1;
    }

    testing_support::VethPair pair_{"webprot"};
    testing_support::TempFolder root_, signatures_, cacheFolder_, data_;
    std::string dnsLog_;
    pid_t resolver_ = -1, daemon_ = -1;
    std::shared_ptr<Umbrane::IUmbrane> engine_;
    Velnor::WebFilter::DomainVerdictCache cache_{engine_testing::TestEngineLibrary()};
    Database::ServiceDatabase database_;
    RecordingSink sink_;
    std::unique_ptr<BlockedSiteLog> log_;
    std::atomic<bool> filtering_{true};
    NetFilterDevice device_;
    std::unique_ptr<WebFilter> filter_;
};

TEST_F(WebFilterNamespaces, DnsAnswersAreForgedForBlockedNamesOnly) {
    const std::string a = Dig("blocked.test A");
    EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
    EXPECT_NE(a.find("flags: qr rd ra;"), std::string::npos) << a;
    EXPECT_NE(a.find("ANSWER: 1,"), std::string::npos) << a;
    EXPECT_TRUE(std::regex_search(a, std::regex(R"(blocked\.test\.\s+3000\s+IN\s+A\s+10\.([0-9]+)\.[0-9]+\.[0-9]+)")))
        << a;
    const std::string aaaa = Dig("blocked.test AAAA");
    EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
    EXPECT_NE(aaaa.find("ANSWER: 0,"), std::string::npos) << aaaa;

    // Other names resolve through the resolver; the blocked ones never reached it.
    EXPECT_NE(Dig("www.allowed.test A").find("198.18.0.2"), std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return DnsLog().find("www.allowed.test") != std::string::npos; }));
    EXPECT_EQ(DnsLog().find("query[A] blocked.test"), std::string::npos) << DnsLog();

    // Announced once, logged once (the repeat came within 5 seconds).
    log_->Drain();
    EXPECT_EQ(sink_.Count(), 1u);
    auto rows = database_.GetNetFilterLog("blocked.test");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].UrlScanResultCode, 4);
    EXPECT_EQ(rows[0].DatabaseVersion, 1);

    filtering_ = false;
    const std::string off = Dig("blocked.test A");
    EXPECT_NE(off.find("198.18.0.2"), std::string::npos) << "with web protection off: " << off;
}

TEST_F(WebFilterNamespaces, BlockedWebRequestsGetThePage) {
    HttpServer server(pair_.B());
    ASSERT_TRUE(server.Ok());
    const std::string page = "<!doctype html>\n<html>\n\t<head>\n\t</head>\n\t<body>\n\t</body>\n</html>\n";

    EXPECT_EQ(Curl("allowed.test/bad/page"), page);
    EXPECT_EQ(Curl("allowed.test/good"), "real-body");
    EXPECT_EQ(Curl("blocked.test/"), page);
    ASSERT_TRUE(WaitFor([&] { return server.Requests().size() >= 3; }));
    for (const std::string& request : server.Requests())
        if (request.find("/good") == std::string::npos)
            EXPECT_EQ(request.find("\r\n\r\n"), std::string::npos) << "the server saw: " << request;

    // A request split over two writes: the first passes, the second is blocked.
    int client = SocketIn(pair_.A(), SOCK_STREAM);
    ASSERT_GE(client, 0);
    sockaddr_in to{AF_INET, htons(80), {inet_addr("198.18.0.2")}, {}};
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string head = "GET /bad/split HTTP/1.1\r\n", tail = "Host: allowed.test\r\n\r\n";
    ASSERT_EQ(::send(client, head.data(), head.size(), 0), ssize_t(head.size()));
    ASSERT_TRUE(WaitFor([&] { return server.Partial() == head; }));
    ASSERT_EQ(::send(client, tail.data(), tail.size(), 0), ssize_t(tail.size()));
    std::string answer;
    char buffer[1024];
    for (;;) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, size_t(n));
    }
    ::close(client);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\nConnection: close"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with(page)) << answer;
    ASSERT_TRUE(WaitFor([&] { return server.Requests().size() >= 4; }));
    EXPECT_EQ(server.Requests().back(), head) << "the server never saw the host line";

    log_->Drain();
    EXPECT_EQ(database_.GetNetFilterLog("allowed.test/bad/page").size(), 1u);
}

TEST_F(WebFilterNamespaces, OnlyWhatTheProgramCanTakeLeavesTheKernel) {
    HttpServer web(pair_.B()), other(pair_.B(), 8080);
    ASSERT_TRUE(web.Ok() && other.Ok());
    const long before = QueuedPackets();
    ASSERT_GE(before, 0) << "the filter's queue is not in the client's namespace";

    // An echo and its reply, a whole exchange on a port the program does not name: the
    // kernel queues none of it.
    EXPECT_TRUE(Ping(pair_.A()));
    const std::string request = "GET /good HTTP/1.1\r\nHost: allowed.test\r\n\r\n";
    EXPECT_NE(Exchange(pair_.A(), 8080, request).find("real-body"), std::string::npos);
    EXPECT_EQ(QueuedPackets(), before);

    // A query leaves the kernel, its answer does not; of a web exchange only the request's
    // segment does (not the handshake, the answer, the acknowledgements or the ending).
    EXPECT_NE(Dig("www.allowed.test A").find("198.18.0.2"), std::string::npos);
    EXPECT_EQ(QueuedPackets(), before + 1);
    EXPECT_NE(Exchange(pair_.A(), 80, request).find("real-body"), std::string::npos);
    EXPECT_EQ(QueuedPackets(), before + 2);

    // And what is queued is judged as always.
    EXPECT_NE(Dig("blocked.test A").find("IN\tA\t10."), std::string::npos);
    const std::string page = Exchange(pair_.A(), 80, "GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
    EXPECT_NE(page.find("<!doctype html>"), std::string::npos) << page;
}

TEST_F(WebFilterNamespaces, TheDaemonAndThePacketThreadsSleepWhenNoPacketComes) {
    // A run of queries one after another: the daemon and a packet thread look for the next
    // packet without sleeping between them.
    const auto result = Load(1, 2000, "allowed.test");
    EXPECT_EQ(result.answered, 2000u);
    EXPECT_EQ(result.forged, 0u);

    // Then none come: both stop looking and sleep, and a quarter second passes without a
    // tick of CPU time worth mentioning (this process's threads and the daemon together).
    EXPECT_TRUE(WaitFor([&] {
        const long before = testing_support::CpuTicksWith({daemon_});
        std::this_thread::sleep_for(250ms);
        return testing_support::CpuTicksWith({daemon_}) - before <= 2;
    }));
}

TEST_F(WebFilterNamespaces, EveryBlockedQueryOfABurstIsAnsweredAndLogged) {
    const size_t queries = 30000;
    const double daemonSleeps = testing_support::SpentBy({daemon_}).sleeps;
    const auto result = Load(64, queries, "blocked.test");
    EXPECT_EQ(result.answered, queries);
    EXPECT_EQ(result.lost, 0u);
    EXPECT_EQ(result.forged, queries) << "every answer is the forged one";
    // The packet threads send the answers themselves: the daemon is not woken for them.
    EXPECT_LT(testing_support::SpentBy({daemon_}).sleeps - daemonSleeps, double(queries) / 100);
    EXPECT_EQ(DnsLog().find(".blocked.test"), std::string::npos) << "no blocked query reached the resolver";
    log_->Drain();
    EXPECT_EQ(database_.GetNetFilterLogsPage(-1).size(), queries) << "every block has its row";
}

}  // namespace
}  // namespace Velnor::NetFilter
