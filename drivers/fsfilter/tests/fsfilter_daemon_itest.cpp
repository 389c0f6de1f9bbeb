// The daemon on a memory file system of the test's own (private mount namespace), with a
// scanner written here against the port protocol: it judges the descriptor it is handed
// ("EVIL" in the content is infected). Opens come from child processes, since the
// scanner's own process is never held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fsfilter/protocol.h"
#include "fsfilter/file_filter_daemon.h"
#include "support/private_tmpfs.h"

namespace {

using namespace std::chrono_literals;
using namespace fsfilter;
using fsfilter_testing::WaitFor;

int Connect(PortKind kind, const std::array<std::u16string, 5>& paths) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = PortPath(kind);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    Record connect{uint32_t(Tag::Connect), 0, 0,
                   EncodeConnectContext({static_cast<uint32_t>(kind), paths})};
    Record result;
    int passed = -1;
    if (SendRecord(fd, connect) != 0 || ReceiveRecord(fd, &result, &passed) != 0 ||
        result.status != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The scanner: one thread serving the scan port.
class Scanner {
  public:
    enum class Mode { Judge, ReplyOnly, Hold };

    Scanner(Mode mode, std::array<std::u16string, 5> paths) : mode_(mode) {
        scan_ = Connect(PortKind::Scan, paths);
        abort_ = Connect(PortKind::Abort, {});
        thread_ = std::thread([this] { Serve(); });
    }
    ~Scanner() {
        ::shutdown(scan_, SHUT_RDWR);
        ::shutdown(abort_, SHUT_RDWR);
        thread_.join();
        ::close(scan_);
        ::close(abort_);
    }
    bool Connected() const { return scan_ >= 0 && abort_ >= 0; }
    int Requests() const { return requests_; }
    std::vector<std::u16string> Names() {
        std::lock_guard hold(lock_);
        return names_;
    }
    // Reads the abort port's next message.
    std::optional<AbortMessage> NextAbort() {
        Record record;
        int fd = -1;
        if (ReceiveRecord(abort_, &record, &fd) != 0) return std::nullopt;
        return DecodeAbortMessage(record.body);
    }

  private:
    void Serve() {
        Record record;
        int fd = -1;
        uint64_t commandId = 0;
        while (ReceiveRecord(scan_, &record, &fd) == 0) {
            auto message = DecodeScanMessage(record.body);
            if (record.tag != uint32_t(Tag::Message) || !message) continue;
            ++requests_;
            {
                std::lock_guard hold(lock_);
                names_.push_back(message->name);
            }
            Record reply{uint32_t(Tag::Reply), 0, record.id, {0x39, 0x05, 0, 0}};
            SendRecord(scan_, reply);
            if (mode_ != Mode::Judge) continue;
            auto section = EncodeCommand({1, message->scanId, 1337, 0});
            SendRecord(scan_, {uint32_t(Tag::Command), 0, ++commandId,
                               std::vector<uint8_t>(section.begin(), section.end())});
            Record result;
            int file = -1;
            if (ReceiveRecord(scan_, &result, &file) != 0 || result.status != 0 || file < 0) continue;
            // The descriptor is read-only and the content is judged through it.
            char buffer[4096];
            ssize_t got = ::pread(file, buffer, sizeof buffer, 0);
            const bool writable = ::write(file, "x", 1) >= 0;
            ::close(file);
            const bool infected =
                writable || (got > 0 && std::string_view(buffer, size_t(got)).find("EVIL") !=
                                            std::string_view::npos);
            auto verdict = EncodeCommand({2, message->scanId, 1337, infected ? 1u : 2u});
            SendRecord(scan_, {uint32_t(Tag::Command), 0, ++commandId,
                               std::vector<uint8_t>(verdict.begin(), verdict.end())});
            ReceiveRecord(scan_, &result, &file);
        }
    }

    Mode mode_;
    int scan_ = -1, abort_ = -1;
    std::atomic<int> requests_{0};
    std::mutex lock_;
    std::vector<std::u16string> names_;
    std::thread thread_;
};

class FileFilterDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tmpfs_.Failure().empty()) GTEST_SKIP() << tmpfs_.Failure();
    }
    void TearDown() override { ::unsetenv("VELNOR_ROOT"); }

    void Start(std::chrono::milliseconds timeout = 30s) {
        ASSERT_TRUE(daemon_.Start(VFSFLT_PROGRAM, tmpfs_.Root(), tmpfs_.Mount(), timeout))
            << "vfsflt did not come up";
    }
    std::array<std::u16string, 5> Paths() const {
        const std::u16string root(tmpfs_.Root().begin(), tmpfs_.Root().end());
        return {root + u"/program", root + u"/data", root + u"/onaccess-tmpfs/excluded",
                root + u"/program", root + u"/program/service"};
    }

    fsfilter_testing::PrivateTmpfs tmpfs_;
    fsfilter_testing::DaemonProcess daemon_;
};

TEST_F(FileFilterDaemonTest, InfectedOpensFailCleanOnesPassAndAreNotAskedAgain) {
    const std::string evil = tmpfs_.Write("evil.bin", "some EVIL bytes");
    const std::string clean = tmpfs_.Write("clean.bin", "good bytes");
    const std::string excluded = tmpfs_.Write("excluded/evil.bin", "EVIL too");
    const std::string empty = tmpfs_.Write("empty.bin", "");
    Start();
    // Before a scanner connects every file opens unscanned.
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), 0);

    Scanner scanner(Scanner::Mode::Judge, Paths());
    ASSERT_TRUE(scanner.Connected());
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(scanner.Requests(), 2);
    const std::u16string cleanName(clean.begin(), clean.end());
    EXPECT_EQ(scanner.Names().back(), cleanName);

    // Known verdicts: the clean file no longer reaches the scanner, the infected one is
    // refused again without a new scan.
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
    EXPECT_EQ(scanner.Requests(), 2);

    // Excluded folders and empty files are never sent.
    EXPECT_EQ(fsfilter_testing::OpenInChild(excluded), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(empty), 0);
    EXPECT_EQ(scanner.Requests(), 2);

    // Writing into the clean file drops its mark: its next open is judged again (the close
    // of the write may already have asked).
    tmpfs_.Write("clean.bin", "now EVIL");
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), EPERM);
    EXPECT_GE(scanner.Requests(), 3);

    // The scanner's own process opens anything.
    EXPECT_GE(::open(evil.c_str(), O_RDONLY | O_CLOEXEC), 0);
}

TEST_F(FileFilterDaemonTest, AnUnansweredScanTimesOutAndTheOpenGoesOn) {
    const std::string file = tmpfs_.Write("slow.bin", "EVIL but never judged");
    Start(500ms);
    Scanner scanner(Scanner::Mode::ReplyOnly, Paths());
    ASSERT_TRUE(scanner.Connected());
    std::optional<AbortMessage> abort;
    std::thread reader([&] { abort = scanner.NextAbort(); });
    EXPECT_EQ(fsfilter_testing::OpenInChild(file), 0);
    reader.join();
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->kind, 1u);
    EXPECT_EQ(abort->scanId, 1u);
    EXPECT_EQ(abort->workerId, 1337u);
}

TEST_F(FileFilterDaemonTest, HeldOpensCompleteWhenTheDaemonDies) {
    const std::string file = tmpfs_.Write("held.bin", "EVIL held");
    Start();
    Scanner scanner(Scanner::Mode::Hold, Paths());
    ASSERT_TRUE(scanner.Connected());
    std::atomic<int> result{-1};
    std::thread opener([&] { result = fsfilter_testing::OpenInChild(file); });
    ASSERT_TRUE(WaitFor([&] { return scanner.Requests() == 1; }));
    EXPECT_EQ(result.load(), -1);
    daemon_.Kill(SIGKILL);
    opener.join();
    EXPECT_EQ(result.load(), 0);
    daemon_.Wait();
}

TEST_F(FileFilterDaemonTest, AStoppedDaemonTellsTheClientItUnloads) {
    Start();
    Scanner scanner(Scanner::Mode::Judge, Paths());
    ASSERT_TRUE(scanner.Connected());
    std::optional<AbortMessage> message;
    std::thread reader([&] { message = scanner.NextAbort(); });
    daemon_.Kill(SIGTERM);
    reader.join();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, 2u);
    EXPECT_EQ(daemon_.Wait(), 0);
}

TEST(FileFilterTargets, FoldersCompareOnComponentBoundariesWithExactCase) {
    TargetRules rules;
    rules.paths = {"/opt/VELNOR", "/var/lib/VELNOR/Granite", "/var/cache/apt", "/opt/VELNOR",
                   "/usr/bin/explorer"};
    struct Case {
        const char* name;
        bool target;
    } cases[] = {
        {"/home/a/Setup.EXE", true},
        {"/opt/VELNOR/x", false},
        {"/opt/VELNOR", false},
        {"/opt/VELNORX/x", true},
        {"/opt/velnor/x", true},
        {"/var/lib/VELNOR/Granite/Velnor.db", false},
        {"/var/lib/VELNOR/Granite/Cache.db-journal", false},
        {"/var/lib/VELNOR/Granite/Temp/file", true},
        {"/var/lib/VELNOR/Granite/velnor.db", true},
        {"/usr/bin/explorer", false},
        {"/usr/bin/explorer2", true},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(rules.IsTarget(c.name), c.target) << c.name;
    // An empty excluded folder excludes every name; an empty excluded file none.
    rules.paths[2].clear();
    EXPECT_FALSE(rules.IsTarget("/home/a/b"));
    rules.paths = {"/opt/VELNOR", "/data", "/x", "/y", ""};
    EXPECT_TRUE(rules.IsTarget("/home/a/b"));
}

}  // namespace
