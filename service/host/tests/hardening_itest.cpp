// The running service against a hostile local user (uid 65534): thousands of held
// connections and event connections, a flood of broadcast-only requests, oversized texts;
// and a second instance started beside the first.
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ipc/testing/service_session.h"
#include "velnor/install/install.h"

namespace {

using namespace service_session;

constexpr uid_t kNobody = 65534;

// A process of uid 65534 that opens `requests` request and `events` event connections,
// sends `broadcasts` requests 55 and 56 on each request connection it keeps, reports
// through `ready` and holds everything until `release` closes.
// The test process has threads of its own, so the child may only make system calls: every
// address, record and vector it uses is made before the fork.
pid_t Hostile(const std::string& root, int requests, int events, int broadcasts, int ready[2],
              int release[2]) {
    const auto address_of = [&](const char* name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = root + "/run/velnor/" + name;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    };
    const sockaddr_un request_address = address_of("velnor");
    const sockaddr_un event_address = address_of("velnor-events");
    std::vector<std::vector<uint8_t>> records;
    for (const SerializedObject& request : {Simple(RK::ReportUpdateFailed), Simple(RK::BroadcastEvent29)}) {
        std::vector<uint8_t>& record = records.emplace_back(1 + request.Length());
        std::memcpy(record.data() + 1, request.Data(), request.Length());
    }
    std::vector<int> held;
    held.reserve(requests);
    pid_t child = fork();
    if (child != 0) return child;
    ::close(ready[0]);
    ::close(release[1]);
    rlimit limit{8192, 8192};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(3);
    ::alarm(120);  // never outlives a failed test
    auto open = [](const sockaddr_un& address) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    for (int i = 0; i < requests; ++i) held.push_back(open(request_address));
    for (int i = 0; i < events; ++i) open(event_address);
    for (const std::vector<uint8_t>& record : records) {
        for (int b = 0; b < broadcasts; ++b) {
            for (int fd : held) {
                if (fd >= 0) ::send(fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    }
    char done = 1;
    if (::write(ready[1], &done, 1) != 1) _exit(4);
    if (::read(release[0], &done, 1) < 0) _exit(5);  // until the test closes its end
    _exit(0);
}

// The service has the bundled signature set: without signatures it refuses scans.
class HardeningTest : public DispatcherTestWithSignatures {
  protected:
    HardeningTest() : DispatcherTestWithSignatures(VELNOR_DEFAULT_SIGNATURES) {}
};

TEST_F(HardeningTest, OneUsersHeldConnectionsLeaveRootAndItsEventsServed) {
    Client reader;
    ASSERT_TRUE(reader.Connect());
    const pid_t service = ServicePid();
    ASSERT_GT(service, 0);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t hostile = Hostile(root_, 3000, 200, 20, ready, release);
    ::close(ready[1]);
    ::close(release[0]);
    // Root is answered throughout the flood.
    char done = 0;
    bool flooded = false;
    int asked = 0;
    std::chrono::steady_clock::duration slowest{};
    while (!flooded) {
        pollfd wait{ready[0], POLLIN, 0};
        flooded = ::poll(&wait, 1, 0) > 0 && ::read(ready[0], &done, 1) == 1;
        Client root(false);
        ASSERT_TRUE(root.Connect());
        const auto asked_at = std::chrono::steady_clock::now();
        auto info = root.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
        ASSERT_TRUE(info) << "root not answered during the flood";
        slowest = std::max(slowest, std::chrono::steady_clock::now() - asked_at);
        ++asked;
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
    }
    // The service's threads and descriptors stay within its caps (64 sockets of one user,
    // about two threads and four descriptors each), far from the 3,200 the user opened.
    EXPECT_LT(CountEntries("/proc/" + std::to_string(service) + "/task"), 250);
    EXPECT_LT(CountEntries("/proc/" + std::to_string(service) + "/fd"), 600);
    // A reader connected before the flood still gets its events, and a new one does too.
    EXPECT_EQ(reader.Exchange(Simple(RK::EnableAllProtectionNotify)).second, std::vector<int>{10});
    Client late;
    ASSERT_TRUE(late.Connect());
    ASSERT_TRUE(late.Synchronize());
    EXPECT_EQ(late.Exchange(Simple(RK::EnableAllProtectionNotify)).second, std::vector<int>{10});
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    waitpid(hostile, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(kill(service, 0), 0) << "the service ended";
    const std::string log = ServiceLog();
    EXPECT_NE(log.find("Request 56 refused: uid 65534"), std::string::npos);
    EXPECT_NE(log.find("Request 55 refused: uid 65534"), std::string::npos);
    // Within a second on a quiet machine; the margin is for sanitizer builds on a loaded one.
    EXPECT_LT(slowest, std::chrono::seconds(3));
    std::cout << asked << " root requests answered during the flood, slowest in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
              << " ms\n";
}

TEST_F(HardeningTest, RequestsWithOversizedNamesAreRefusedAndStoreNothing) {
    Client client(false);
    ASSERT_TRUE(client.Connect());
    const auto size = [&] {
        std::error_code error;
        uintmax_t total = 0;
        for (const char* suffix : {"", "-wal"}) {
            const uintmax_t one = fs::file_size(Database() + suffix, error);
            if (!error) total += one;
        }
        return total;
    };
    ServiceScanFilesRequest scan;
    scan.TaskName = std::u16string(5 << 19, u'n');  // 5 MiB of UTF-16
    scan.Paths = {u"/etc/hostname"};
    const uintmax_t before = size();
    for (int i = 0; i < 10; ++i) {
        std::optional<SerializedObject> reply = client.Ask(With<RK::ScanFiles>(scan));
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(reply->Empty());
    }
    // A name within its cap is still served.
    scan.TaskName = u"nightly";
    auto task = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(scan));
    ASSERT_TRUE(task);
    EXPECT_LT(size(), before + (1u << 20));
    EXPECT_NE(ServiceLog().find("task name longer than 260 characters"), std::string::npos);
}

TEST_F(HardeningTest, SecondInstanceEndsWithItsReasonAndTheFirstServesOn) {
    Client client(false);
    ASSERT_TRUE(client.Connect());
    const std::string out = root_ + "/second.out";
    pid_t second = StartRunner(root_, out, &network_);
    int status = 0;
    waitpid(second, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Another instance of the service is running"), std::string::npos)
        << text.str();
    EXPECT_TRUE(client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo)));
}

// Whether this process holds CAP_SYS_RESOURCE (may raise a hard limit).
bool MayRaiseHardLimits() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) >> 24 & 1) != 0;
    }
    return false;
}

// The service started by a runner whose hard descriptor limit is 20,000 (a shell's, say).
class LowDescriptorLimitTest : public DispatcherTest {
  protected:
    void SetUp() override {
        rlimit own{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
        if (own.rlim_max > kLow && !MayRaiseHardLimits())
            GTEST_SKIP() << "this process could not raise its descriptor limit back after lowering it";
        const rlimit low{kLow, kLow};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        DispatcherTest::SetUp();
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    }
    static constexpr rlim_t kLow = 20000;
};

// It raises both its limits to the unit's (or to what the kernel lets a process have), as
// far as it needs for the opens it holds, not to the starter's 20,000; where it may not
// raise a hard limit (no CAP_SYS_RESOURCE: the machine's or a container's bound), it keeps
// the starter's and says so.
TEST_F(LowDescriptorLimitTest, TheServiceRaisesItsHardDescriptorLimitAsFarAsItNeeds) {
    const pid_t service = ServicePid();
    ASSERT_GT(service, 0);
    uint64_t needed = Velnor::Install::kServiceDescriptorLimit;
    std::ifstream("/proc/sys/fs/nr_open") >> needed;
    needed = std::min<uint64_t>(needed, Velnor::Install::kServiceDescriptorLimit);
    std::ifstream limits("/proc/" + std::to_string(service) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    uint64_t soft = 0, hard = 0;
    fields >> soft >> hard;
    const bool may = MayRaiseHardLimits();
    std::printf("started with a hard descriptor limit of %llu (%s CAP_SYS_RESOURCE): the service's %s\n",
                static_cast<unsigned long long>(kLow), may ? "with" : "without", line.c_str());
    const uint64_t kept = may ? needed : kLow;
    EXPECT_EQ(soft, kept) << line;
    EXPECT_EQ(hard, kept) << line;
    if (!may) {
        EXPECT_NE(ServiceLog().find("The service may open 20000 descriptors, not the " + std::to_string(needed) +
                                    " it needs"),
                  std::string::npos)
            << ServiceLog();
    }
}

// A tree another user prepared: its folders are taken over and a database planted there is
// not opened, so the planter is never answered as an administrator.
class PreparedTreeTest : public DispatcherTest {
  protected:
    void BeforeServiceStart() override {
        const fs::path run = fs::path(root_) / "run/velnor";
        ::chown(run.c_str(), kNobody, kNobody);
        ::chmod(run.c_str(), 0777);
        ::chown(Database().c_str(), kNobody, kNobody);
    }
    bool ServiceStarts() const override { return false; }
};

TEST_F(PreparedTreeTest, PlantedDatabaseIsRefusedAndFoldersTakenOver) {
    // The database is not opened: start-up fails visibly and no pipe answers.
    ASSERT_TRUE(Eventually([&] { return ServiceLog().find("refusing to open") != std::string::npos; },
                           std::chrono::seconds(60)))
        << ServiceLog();
    struct stat info {};
    ASSERT_EQ(::stat((root_ + "/run/velnor").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 022, 0u);
    // Installing over it refuses too, with the file and the reason.
    EXPECT_NE(Run({kProgram, "--install"}), 0);
}

}  // namespace
