// Web protection in the service program: once its packet thread runs, the service empties the
// system's DNS caches, and again whenever protection is switched. The caches are those of the
// test's root: a stand-in resolvectl there records each call, and the machine's own resolver
// is never asked. A stop while the database refuses the block log's rows counts them. A
// service stopped or killed while it reads the filter's queue has its queued queries let
// through by the network filter, and counted. A network filter killed under a load of queries
// leaves the service judging its queue until the filter is back: no blocked name resolves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "ipc/testing/service_session.h"
#include "support/blocked_name.h"
#include "support/dns_load.h"

namespace {

using namespace service_session;

class WebProtectionTest : public DispatcherTest {
  protected:
    void BeforeServiceStart() override {
#ifdef VELNOR_DEFAULT_SIGNATURES
        // Web protection starts once the engine is loaded.
        InstallSignatures(root_, VELNOR_DEFAULT_SIGNATURES);
#endif
        fs::create_directories(fs::path(root_) / "run/systemd/resolve");
        fs::create_directories(fs::path(root_) / "usr/bin");
        const std::string tool = root_ + "/usr/bin/resolvectl";
        std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> '" << Flushes() << "'\n";
        ::chmod(tool.c_str(), 0755);
    }
    std::string Flushes() const { return root_ + "/dns-flushes"; }
    size_t FlushCount() const {
        std::ifstream in(Flushes());
        size_t lines = 0;
        for (std::string line; std::getline(in, line);) {
            EXPECT_EQ(line, "flush-caches");
            ++lines;
        }
        return lines;
    }
};

TEST_F(WebProtectionTest, EmptiesTheDnsCachesWhenItStartsAndWhenProtectionIsSwitched) {
#ifndef VELNOR_DEFAULT_SIGNATURES
    GTEST_SKIP() << "built without the bundled signature set";
#else
    ASSERT_TRUE(Eventually([&] { return FlushCount() >= 1; }, std::chrono::seconds(120))) << ServiceLog();
    ASSERT_TRUE(Eventually(
        [&] { return ServiceLog().find("DNS cache flush: flushed systemd-resolved") != std::string::npos; },
        std::chrono::seconds(30)));
    EXPECT_LT(ServiceLog().find("Web protection: the packet thread runs"),
              ServiceLog().find("DNS cache flush: flushed systemd-resolved"));

    Client client;
    ASSERT_TRUE(client.Connect());
    size_t before = FlushCount();
    client.Exchange(Simple(RK::DisableAllProtectionNotify));
    EXPECT_TRUE(Eventually([&] { return FlushCount() >= before + 1; }, std::chrono::seconds(30)))
        << "no flush when protection went off";
    before = FlushCount();
    client.Exchange(Simple(RK::EnableAllProtectionNotify));
    EXPECT_TRUE(Eventually([&] { return FlushCount() >= before + 1; }, std::chrono::seconds(30)))
        << "no flush when protection came back";
#endif
}

// The database refuses the block log's rows (a trigger of the test's): the service stops in
// order all the same, and its log counts the blocks that could not be stored.
class RefusedBlockLogTest : public WebProtectionTest {
  protected:
    void BeforeServiceStart() override {
        WebProtectionTest::BeforeServiceStart();
        ASSERT_TRUE(ExecuteSql(Database(),
                               "CREATE TRIGGER TestRefuseBlocks BEFORE INSERT ON NetFilterLogs "
                               "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"));
    }
};

TEST_F(RefusedBlockLogTest, AStopDuringARefusedWriteLogsTheCount) {
#ifndef VELNOR_DEFAULT_SIGNATURES
    GTEST_SKIP() << "built without the bundled signature set";
#else
    ASSERT_TRUE(Eventually(
        [&] { return !blocked_name::AskDns(network_, blocked_name::kBlockedName).empty(); },
        std::chrono::seconds(60)))
        << ServiceLog();
    ASSERT_TRUE(Eventually(
        [&] { return ServiceLog().find("The block log could not be written (") != std::string::npos; },
        std::chrono::seconds(30)))
        << ServiceLog();
    ASSERT_EQ(::kill(runner_, SIGTERM), 0);
    EXPECT_EQ(WaitServiceEnded(), 0);
    const std::string log = ServiceLog();
    const size_t stopped = log.find("VelnorService in OnStop");
    const size_t counted =
        log.find("blocked web sites could not be stored in the block log before the stop");
    ASSERT_NE(counted, std::string::npos) << log;
    EXPECT_LT(stopped, counted);
    EXPECT_EQ(log.find("parts did not stop within"), std::string::npos) << log;
#endif
}

// The service stops answering while it reads the filter's kernel queue itself: the network
// filter's watch finds it silent, takes its filter back and lets the queued queries through,
// counting them in its log; the service, running again, finds its handle gone and takes the
// filter up again. A service killed with queries queued has them let through and counted too.
// A resolver of the test's own on 127.0.0.1:53 (in the service's namespace) answers every
// query with the query itself marked as an answer, so a query that passed the filter is told
// from one the filter answered (a forged address).
class WebProtectionStallTest : public WebProtectionTest {
  protected:
    void SetUp() override {
#ifndef VELNOR_DEFAULT_SIGNATURES
        GTEST_SKIP() << "built without the bundled signature set";
#endif
        WebProtectionTest::SetUp();
        if (HasFatalFailure()) return;
        network_.RunInside([&] {
            resolver_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{AF_INET, htons(53), {htonl(INADDR_LOOPBACK)}, {}};
            ASSERT_EQ(::bind(resolver_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        });
        resolving_ = std::thread([this] {
            char buffer[512];
            sockaddr_in from{};
            for (;;) {
                socklen_t length = sizeof from;
                const ssize_t got = ::recvfrom(resolver_, buffer, sizeof buffer, 0,
                                               reinterpret_cast<sockaddr*>(&from), &length);
                if (got <= 0) return;
                if (got > 2) buffer[2] = char(buffer[2] | 0x80);  // an answer, with none in it
                ::sendto(resolver_, buffer, size_t(got), 0, reinterpret_cast<sockaddr*>(&from),
                         length);
            }
        });
    }
    void TearDown() override {
        // A test that failed while the service stood still lets it stop in order.
        if (stopped_ > 0) ::kill(stopped_, SIGCONT);
        if (resolver_ >= 0) ::shutdown(resolver_, SHUT_RDWR);
        if (resolving_.joinable()) resolving_.join();
        if (resolver_ >= 0) ::close(resolver_);
        WebProtectionTest::TearDown();
    }

    // A query for `name`, sent now; Answer waits for what comes back.
    struct Query {
        int fd = -1;
        std::chrono::steady_clock::time_point sent;
    };
    Query Send(const std::string& name) {
        Query q;
        network_.RunInside([&] {
            q.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{AF_INET, htons(53), {htonl(INADDR_LOOPBACK)}, {}};
            ::connect(q.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        });
        const std::string query = blocked_name::Query(name);
        q.sent = std::chrono::steady_clock::now();
        EXPECT_EQ(::send(q.fd, query.data(), query.size(), 0), ssize_t(query.size()));
        return q;
    }
    // "passed" (the resolver's echo), "blocked" (the filter's forged answer) or "" when
    // nothing came within the time; *after, how long after the query it came.
    static std::string Answer(Query& q, std::chrono::milliseconds within,
                              std::chrono::milliseconds* after = nullptr) {
        pollfd ready{q.fd, POLLIN, 0};
        char buffer[512];
        ssize_t got = 0;
        if (::poll(&ready, 1, int(within.count())) > 0)
            got = ::recv(q.fd, buffer, sizeof buffer, 0);
        if (after)
            *after = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - q.sent);
        ::close(q.fd);
        if (got < 12) return "";
        const int answers = uint8_t(buffer[6]) << 8 | uint8_t(buffer[7]);
        return answers == 0 ? "passed" : "blocked";
    }
    std::string Ask(const std::string& name,
                    std::chrono::milliseconds within = std::chrono::seconds(2)) {
        Query q = Send(name);
        return Answer(q, within);
    }
    // Whether every thread of the process is stopped.
    static bool Stopped(pid_t pid) {
        std::error_code error;
        for (const auto& task :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream status(task.path() / "status");
            std::string line;
            while (std::getline(status, line) && line.rfind("State:", 0) != 0) {
            }
            if (line.find("T (stopped)") == std::string::npos) return false;
        }
        return !error;
    }
    // The network filter's lines that count what it let through unjudged.
    std::vector<std::string> Unjudged() const {
        std::vector<std::string> lines;
        std::istringstream log(ServiceLog());
        for (std::string line; std::getline(log, line);)
            if (line.find("let through unjudged") != std::string::npos) lines.push_back(line);
        return lines;
    }

    int resolver_ = -1;
    std::thread resolving_;
    pid_t stopped_ = -1;  // the service, while a SIGSTOP holds it
};

TEST_F(WebProtectionStallTest, AStoppedOrKilledServiceHasItsQueuedQueriesLetThroughAndCounted) {
    using namespace std::chrono_literals;
    // The service's silence limit: four of its queue times of 1024 ms.
    constexpr auto kSilentLimit = 4096ms;
    const std::string blocked = blocked_name::kBlockedName;
    ASSERT_TRUE(Eventually([&] { return Ask(blocked, 500ms) == "blocked"; }, 60s)) << ServiceLog();
    EXPECT_EQ(Ask("allowed.test.velnor.invalid"), "passed");

    // Stopped: the queries wait until the daemon finds the service silent, then pass.
    const pid_t service = ServicePid();
    ASSERT_GT(service, 0);
    if (::kill(service, SIGSTOP) != 0) {
        if (errno == EPERM) GTEST_SKIP() << "the process guard protects the service";
        FAIL() << "the service cannot be stopped: " << std::strerror(errno);
    }
    stopped_ = service;
    // A stop takes effect thread by thread: the queries go once every thread stands still.
    ASSERT_TRUE(Eventually([&] { return Stopped(service); }, 10s));
    std::vector<Query> queued;
    for (const char* name : {"one.", "two.", "three."}) queued.push_back(Send(name + blocked));
    std::chrono::milliseconds waited{};
    for (Query& q : queued) EXPECT_EQ(Answer(q, 15s, &waited), "passed") << ServiceLog();
    std::cout << "queued queries answered " << waited.count()
              << " ms after the service was stopped\n";
    EXPECT_LT(waited, kSilentLimit + 3s) << "let through within the silence limit";
    ASSERT_TRUE(Eventually([&] { return !Unjudged().empty(); }, 10s)) << ServiceLog();
    EXPECT_TRUE(std::regex_search(
        Unjudged()[0],
        std::regex(R"(vnetflt: 3 packets let through unjudged: the client of )"
                   R"(filter \d+ did not answer for [4-9]\.\d s; its filter is taken back)")))
        << Unjudged()[0];
    // Till it runs again, nothing is queued.
    EXPECT_EQ(Ask(blocked, 1s), "passed");

    // Running again, it finds its handle gone and takes the filter up again.
    ASSERT_EQ(::kill(service, SIGCONT), 0);
    stopped_ = -1;
    EXPECT_TRUE(Eventually([&] { return Ask(blocked, 500ms) == "blocked"; }, 30s)) << ServiceLog();
    EXPECT_EQ(Ask("allowed.test.velnor.invalid"), "passed");
    EXPECT_EQ(Unjudged().size(), 1u) << "the filter taken up again is watched, and answers";

    // Killed with queries queued: the same.
    ASSERT_EQ(::kill(service, SIGSTOP), 0);
    stopped_ = service;
    ASSERT_TRUE(Eventually([&] { return Stopped(service); }, 10s));
    queued.clear();
    for (const char* name : {"four.", "five."}) queued.push_back(Send(name + blocked));
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    stopped_ = -1;
    for (Query& q : queued) EXPECT_EQ(Answer(q, 15s, &waited), "passed") << ServiceLog();
    EXPECT_LT(waited, kSilentLimit) << "let through at once, not after a silence";
    WaitServiceEnded();
    ASSERT_EQ(Unjudged().size(), 2u) << ServiceLog();
    EXPECT_EQ(Unjudged()[1].find("vnetflt: 2 packets let through unjudged: "), 0u) << Unjudged()[1];
}

// The network filter killed (SIGKILL) under a steady load of queries, a quarter of them for
// the blocked name, answered by a dnsmasq of the test's own on 127.0.0.1:53 in the service's
// namespace (every name under velnor.invalid is 192.0.2.1 there; the filter's forged answers
// lie in 10.0.0.0/8). While the daemon is gone the service goes on judging the queue it was
// handed, and it takes the new daemon's queue over when that one is ready: every query for
// the blocked name is answered as blocked throughout, and a query that got no answer is one
// the logs count as let through or dropped unjudged.
class NetworkFilterKillTest : public WebProtectionTest {
  protected:
    void SetUp() override {
#ifndef VELNOR_DEFAULT_SIGNATURES
        GTEST_SKIP() << "built without the bundled signature set";
#endif
        if (testing_support::RunToEnd({"sh", "-c", "command -v dnsmasq"}).status != 0)
            GTEST_SKIP() << "dnsmasq is not installed";
        WebProtectionTest::SetUp();
        if (HasFatalFailure()) return;
        testing_support::SpawnOptions inside;
        inside.network = &network_;
        inside.output = root_ + "/dnsmasq.log";
        resolver_ = testing_support::Spawn({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                            "--no-resolv", "--no-hosts", "--user=root",
                                            "--listen-address=127.0.0.1", "--bind-interfaces",
                                            "--pid-file=", "--address=/velnor.invalid/192.0.2.1"},
                                           inside)
                        .Release();
    }
    void TearDown() override {
        // Nothing of the test's may be left in the namespace when the service has stopped.
        if (resolver_ > 0) {
            ::kill(resolver_, SIGTERM);
            ::waitpid(resolver_, nullptr, 0);
        }
        WebProtectionTest::TearDown();
    }
    // The first address of the answer to a query for `name`: 'f' forged by the filter (in
    // 10.0.0.0/8), 'r' resolved by dnsmasq, '-' none.
    static char Kind(std::span<const uint8_t> answer) {
        uint8_t address[4];
        if (!netfilter_testing::FirstAddress(answer.data(), answer.size(), address)) return '-';
        return address[0] == 10 ? 'f' : 'r';
    }
    pid_t DaemonPid() const {
        pid_t pid = 0;
        std::ifstream(root_ + "/run/velnor/drivers/vnetflt.ready") >> pid;
        return pid;
    }
    size_t Occurrences(const std::string& text) const {
        const std::string log = ServiceLog();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // What the logs from `from` on count as let through or dropped unjudged.
    uint64_t CountedUnjudged(size_t from) const {
        const std::string log = ServiceLog().substr(from);
        const std::regex line(R"((\d+) packets? (let through|dropped) unjudged)");
        uint64_t counted = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
            counted += std::stoull((*it)[1]);
        return counted;
    }

    pid_t resolver_ = -1;
};

TEST_F(NetworkFilterKillTest, ABlockedNameStaysBlockedWhileTheFilterIsKilledAndBack) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const std::string blocked = blocked_name::kBlockedName;
    const auto kind = [&](const std::string& name) {
        const std::string answer = blocked_name::AskDns(network_, name);
        return Kind(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    };
    ASSERT_TRUE(Eventually([&] { return kind(blocked) == 'f'; }, 60s)) << ServiceLog();
    ASSERT_TRUE(Eventually([&] { return kind("allowed.test.velnor.invalid") == 'r'; }, 10s))
        << "dnsmasq does not answer";

    // 200 queries a second, a quarter of them for the blocked name.
    struct Outcome {
        Clock::time_point at;
        bool blocked;
        char kind;  // as Kind; 'l' lost
    };
    std::mutex lock;
    std::vector<Outcome> outcomes;
    std::atomic<bool> enough{false};
    netfilter_testing::DnsLoadOptions load;
    load.server = "127.0.0.1";
    load.inFlight = 4;
    load.spacing = 5ms;
    load.queries = 100000;  // ended by `until`
    load.timeout = 2s;
    load.limit = 120s;
    const auto isBlocked = [](size_t i) { return i % 4 == 0; };
    load.name = [&](size_t i) {
        return isBlocked(i) ? blocked : "q" + std::to_string(i) + ".allowed.test.velnor.invalid";
    };
    load.socket = [&] {
        int fd = -1;
        network_.RunInside([&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        return fd;
    };
    load.until = [&] { return enough.load(); };
    load.outcome = [&](size_t query, std::span<const uint8_t> answer) {
        std::lock_guard hold(lock);
        outcomes.push_back({Clock::now(), isBlocked(query), answer.empty() ? 'l' : Kind(answer)});
    };
    const auto answered = [&] {
        std::lock_guard hold(lock);
        return outcomes.size();
    };
    netfilter_testing::DnsLoadResult result;
    std::thread running([&] { result = netfilter_testing::RunDnsLoad(load); });

    // A steady load first, then the kill.
    EXPECT_TRUE(Eventually([&] { return answered() >= 200; }, 30s));
    const pid_t killed = DaemonPid();
    ASSERT_GT(killed, 0);
    const size_t logFrom = ServiceLog().size();
    const size_t attachedBefore = Occurrences("Web protection: the packet thread runs");
    const auto kill = Clock::now();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // Back: a new daemon, the service's filter started in it; then a while of load again.
    EXPECT_TRUE(Eventually(
        [&] {
            const pid_t now = DaemonPid();
            return now > 0 && now != killed &&
                   Occurrences("Web protection: the packet thread runs") > attachedBefore;
        },
        30s))
        << ServiceLog();
    const auto back = Clock::now();
    const size_t backAt = answered();
    EXPECT_TRUE(Eventually([&] { return answered() >= backAt + 200; }, 30s));
    enough = true;
    running.join();

    size_t blockedAnswered = 0, blockedResolved = 0, lost = 0, allowedResolved = 0, other = 0;
    Clock::time_point firstResolved = Clock::time_point::max(), lastResolved{};
    for (const Outcome& o : outcomes) {
        if (o.kind == 'l') {
            ++lost;
        } else if (o.blocked && o.kind == 'f') {
            ++blockedAnswered;
        } else if (o.blocked && o.kind == 'r') {
            ++blockedResolved;
            firstResolved = std::min(firstResolved, o.at);
            lastResolved = std::max(lastResolved, o.at);
        } else if (!o.blocked && o.kind == 'r') {
            ++allowedResolved;
        } else {
            ++other;
        }
    }
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    const uint64_t counted = CountedUnjudged(logFrom);
    std::cout << "vnetflt killed under " << result.sent << " queries in " << result.seconds
              << " s: back after " << ms(back - kill) << " ms; blocked answered as blocked "
              << blockedAnswered << ", resolved " << blockedResolved;
    if (blockedResolved > 0)
        std::cout << " (from " << ms(firstResolved - kill) << " ms to " << ms(lastResolved - kill)
                  << " ms after the kill)";
    std::cout << "; allowed resolved " << allowedResolved << "; lost " << lost
              << "; counted unjudged in the logs " << counted << "\n";
    EXPECT_EQ(blockedResolved, 0u) << "a blocked name resolved";
    EXPECT_EQ(other, 0u) << "an answer neither forged nor resolved, or a forged one for an allowed name";
    EXPECT_LE(lost, counted) << "queries lost, not counted in the logs\n" << ServiceLog();
    EXPECT_EQ(result.sent, outcomes.size());

    // The chains of the killed run go once the service let their queue go: one set is left.
    testing_support::SpawnOptions inside;
    inside.network = &network_;
    const auto filters = [&] {
        const std::string saved = testing_support::RunToEnd({"iptables-save", "-t", "mangle"}, inside).output;
        std::set<std::string> names;
        const std::regex chain(R"(^:VNETFLT-(\d+)-)");
        std::istringstream lines(saved);
        for (std::string line; std::getline(lines, line);)
            if (std::smatch m; std::regex_search(line, m, chain)) names.insert(m[1]);
        return names.size();
    };
    EXPECT_TRUE(Eventually([&] { return filters() == 1; }, 10s)) << filters() << " filters' chains";
}

}  // namespace
