// The real-time client against the real daemon on a memory file system of the test's own
// (private mount namespace): verdicts decided on the handed descriptor reach the opens, and
// once no open comes the daemon and the workers sleep; the daemon's unloading ends only the
// client's connection, which comes back when the daemon does; a new signature set told
// while an open is held leaves it waiting for its verdict; judged opens leave no
// descriptor behind; a client told that the daemon is back connects at once. The client
// reads the daemon's groups itself: a judgement past the time-out lets its open go, opens
// beyond those the client may hold wait in the kernel, the client's own opens go on while
// every worker judges, a client killed while judging leaves no open held, the closes of
// written files are the client's to judge, under the product's folders' names in a user's
// own namespace too, and more than a thousand of a user's clean files keep their marks. The
// client's own open is read past the bound of those held; an open that joins another user's
// waiting judgement has it judged in its own turn, and waits until its own time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver_daemon.h"
#include "platform/text.h"
#include "support/private_tmpfs.h"
#include "velnor/realtime/file_filter_client.h"

namespace {

using namespace std::chrono_literals;
using namespace Velnor::Realtime;
using fsfilter_testing::WaitFor;

class FileFilterClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tmpfs_.Failure().empty()) GTEST_SKIP() << tmpfs_.Failure();
    }
    // The daemon with the given scan time-out, and the client judging "EVIL" infected;
    // while the gate is shut, each decision waits.
    void Start(std::chrono::milliseconds scanTimeout = 30s, std::chrono::milliseconds commandTimeout = 10s,
               size_t maxHeldOpens = 4096) {
        ASSERT_TRUE(daemon_.Start(VFSFLT_PROGRAM, tmpfs_.Root(), tmpfs_.Mount(), scanTimeout));
        FileFilterClientOptions options;
        const std::u16string root = platform::FromUtf8(tmpfs_.Root());
        options.paths = FileFilterPaths(root + u"/program", root + u"/data", root + u"/program/service");
        options.minBackoff = backoff_;
        options.maxBackoff = backoff_ * 10;
        options.connectionChanged = [this](bool connected) {
            std::lock_guard hold(lock_);
            connections_.push_back(connected);
        };
        options.commandTimeout = commandTimeout;
        options.maxHeldOpens = maxHeldOpens;
        options.decide = [this](const FileScanRequest& request) {
            char buffer[256] = {};
            ssize_t got = ::pread(request.fd, buffer, sizeof buffer - 1, 0);
            const bool readOnly = (::fcntl(request.fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
            std::unique_lock hold(lock_);
            const std::u16string name = request.path.Get();
            names_.push_back(name);
            bounds_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                request.bounds.stopAt - std::chrono::steady_clock::now()));
            contents_.emplace_back(buffer, size_t(std::max<ssize_t>(got, 0)));
            readOnly_ = readOnly_ && readOnly;
            opened_.notify_all();
            const bool held = heldOnly_.empty() || platform::ToUtf8(name).find(heldOnly_) != std::string::npos;
            // As the engine's wait does, it ends when the client stops it.
            opened_.wait_for(hold, request.bounds.stop, 30s, [&] { return !shut_ || !held; });
            return FileDecision{
                got > 0 && std::string_view(buffer).find("EVIL") != std::string_view::npos
                    ? fsprotocol::Verdict::Infected
                    : fsprotocol::Verdict::Clean,
                // Told once the opens it judged were answered.
                [this](OpenAnswer) {
                    std::lock_guard hold(lock_);
                    ++concluded_;
                }};
        };
        client_ = std::make_unique<FileFilterClient>(std::move(options));
        client_->Start();
        ASSERT_TRUE(WaitFor([&] { return client_->Connected(); }));
    }
    void TearDown() override {
        Gate(false);
        client_.reset();
        ::unsetenv("VELNOR_ROOT");
    }
    // While shut, the decisions wait: of every file, or (`only`) of the files whose name
    // holds it.
    void Gate(bool shut, std::string only = {}) {
        std::lock_guard hold(lock_);
        shut_ = shut;
        heldOnly_ = std::move(only);
        opened_.notify_all();
    }
    size_t Asked() {
        std::lock_guard hold(lock_);
        return names_.size();
    }
    // The judgements done with, their opens answered.
    size_t Concluded() {
        std::lock_guard hold(lock_);
        return concluded_;
    }

    fsfilter_testing::PrivateTmpfs tmpfs_;
    fsfilter_testing::DaemonProcess daemon_;
    std::unique_ptr<FileFilterClient> client_;
    std::mutex lock_;
    std::condition_variable_any opened_;
    bool shut_ = false;
    std::string heldOnly_;
    std::vector<std::u16string> names_;
    // How far off the decisions' engine deadlines were as they were asked.
    std::vector<std::chrono::milliseconds> bounds_;
    size_t concluded_ = 0;
    std::vector<std::string> contents_;  // what the decisions read, as they were asked
    bool readOnly_ = true;
    std::chrono::milliseconds backoff_ = 20ms;  // the client's first pause between attempts
    std::vector<bool> connections_;             // what the client told of its connection
};

TEST_F(FileFilterClientTest, VerdictsReachTheOpensAndUnloadingEndsOnlyTheConnection) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string evil = tmpfs_.Write("evil.bin", "EVIL inside");
    const std::string clean = tmpfs_.Write("clean.bin", "fine");
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    {
        std::lock_guard hold(lock_);
        EXPECT_TRUE(readOnly_);
        EXPECT_NE(std::find(names_.begin(), names_.end(), platform::FromUtf8(evil)), names_.end());
    }
    // With no more opens the daemon and the workers stop looking for them and sleep: a
    // quarter second passes without a tick of CPU time worth mentioning.
    EXPECT_TRUE(WaitFor([&] {
        const long before = fsfilter_testing::CpuTicksWith({daemon_.Pid()});
        std::this_thread::sleep_for(250ms);
        return fsfilter_testing::CpuTicksWith({daemon_.Pid()}) - before <= 2;
    }));

    // The daemon unloads: it hears the client's answer and ends normally; the client only
    // loses its connection.
    daemon_.Kill(SIGTERM);
    EXPECT_EQ(daemon_.Wait(), 0);
    ASSERT_TRUE(WaitFor([&] { return !client_->Connected(); }));
    // Back again: the client reconnects by itself and judges again.
    ASSERT_TRUE(daemon_.Start(VFSFLT_PROGRAM, tmpfs_.Root(), tmpfs_.Mount()));
    ASSERT_TRUE(WaitFor([&] { return client_->Connected(); }));
    tmpfs_.Write("evil2.bin", "more EVIL");
    EXPECT_TRUE(WaitFor([&] {
        return fsfilter_testing::OpenInChild(tmpfs_.Mount() + "/evil2.bin") == EPERM;
    }));
}

// Each clean file a user owns keeps its mark through one of the client's leases, which are
// its share of its descriptors as they were the filter's: more than a thousand files keep
// theirs, and their next opens ask nothing.
TEST_F(FileFilterClientTest, AUsersFilesKeepTheirCleanMarksBeyondAThousand) {
    struct Limit {
        rlimit before{};
        Limit() { ::getrlimit(RLIMIT_NOFILE, &before); }
        ~Limit() { ::setrlimit(RLIMIT_NOFILE, &before); }
    } limit;
    const rlimit raised{16384, std::max<rlim_t>(limit.before.rlim_max, 16384)};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<std::string> files;
    for (int i = 0; i < 1100; ++i) {
        files.push_back(tmpfs_.Write("user" + std::to_string(i), "fine"));
        ASSERT_EQ(::chown(files.back().c_str(), 65534, 65534), 0);
    }
    // Only a settled change time lets a verdict be kept.
    std::this_thread::sleep_for(100ms);
    const auto openAll = [&files] {
        const pid_t child = ::fork();
        if (child == 0) {
            for (const std::string& file : files) ::close(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    };
    openAll();
    const size_t asked = Asked();
    EXPECT_GE(asked, files.size());
    openAll();
    EXPECT_EQ(Asked(), asked);
}

// One user's clean files beyond the leases' share cost that user alone: another user's
// clean file still keeps its mark, and its next opens ask nothing.
TEST_F(FileFilterClientTest, OneUsersCleanFilesTakeOnlyThatUsersShareOfTheLeases) {
    struct Limit {
        rlimit before{};
        Limit() { ::getrlimit(RLIMIT_NOFILE, &before); }
        ~Limit() { ::setrlimit(RLIMIT_NOFILE, &before); }
    } limit;
    // A quarter of the descriptors, 512, hold leases.
    const rlimit lowered{2048, limit.before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<std::string> many;
    for (int i = 0; i < 600; ++i) {
        many.push_back(tmpfs_.Write("many" + std::to_string(i), "fine"));
        ASSERT_EQ(::chown(many.back().c_str(), 65534, 65534), 0);
    }
    const std::string other = tmpfs_.Write("other", "fine too");
    ASSERT_EQ(::chown(other.c_str(), 4242, 4242), 0);
    // Only a settled change time lets a verdict be kept.
    std::this_thread::sleep_for(100ms);
    const pid_t child = ::fork();
    if (child == 0) {
        for (const std::string& file : many) ::close(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(other), 0);
    const size_t asked = Asked();
    EXPECT_EQ(fsfilter_testing::OpenInChild(other), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(other), 0);
    EXPECT_EQ(Asked(), asked);
}

// Written by another process: the file's close is read and judged by the client itself
// (the daemon leaves it the closes with the opens), and the verdict it keeps refuses the
// next open without a judgement of its own.
TEST_F(FileFilterClientTest, TheClientJudgesTheClosesOfWrittenFilesItself) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string written = tmpfs_.Mount() + "/written.bin";
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool wrote = fd >= 0 && ::write(fd, "EVIL written", 12) == 12;
        ::_exit(fd >= 0 && ::close(fd) == 0 && wrote ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(WaitFor([&] { return Asked() == 1; }));
    {
        std::lock_guard hold(lock_);
        EXPECT_EQ(names_[0], platform::FromUtf8(written));
    }
    EXPECT_EQ(fsfilter_testing::OpenInChild(written), EPERM);
    EXPECT_EQ(Asked(), 1u);
}

// A user who moves a mount of its own onto the program folder's name in a namespace of its
// own and writes a file there: its close is judged all the same (the name reaches another
// file, or none, in the service's namespace).
TEST_F(FileFilterClientTest, AFileWrittenUnderTheProgramFoldersNameInAUsersOwnNamespaceIsJudgedAsItCloses) {
    constexpr uid_t kUser = 65534;
    ASSERT_EQ(::chmod(tmpfs_.Root().c_str(), 0755), 0);
    std::filesystem::create_directories(tmpfs_.Root() + "/program");
    std::filesystem::create_directories(tmpfs_.Mount() + "/point");
    ASSERT_NO_FATAL_FAILURE(Start());
    using fsfilter_testing::UserNamespace;
    const int result = fsfilter_testing::PutUnderProgramFolderInOwnNamespace(
        tmpfs_.Root(), kUser, "onaccess-tmpfs/point", "program", "evil.com", "EVIL under the program folder's name",
        false);
    if (result == int(UserNamespace::Refused)) GTEST_SKIP() << "user namespaces are refused to ordinary users here";
    ASSERT_EQ(result, int(UserNamespace::Written));
    // Never opened after it was written: only its close can have been judged. (Its name is
    // the one its namespace showed, or, once that namespace ended before the close was
    // read, the one its detached file system shows.)
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard hold(lock_);
        return std::find(contents_.begin(), contents_.end(), "EVIL under the program folder's name") != contents_.end();
    }));
}

// A client told that the filter is back connects at once, however long its pause between
// attempts; told so while connected, it keeps its connection.
TEST_F(FileFilterClientTest, ToldThatTheFilterIsBackTheClientConnectsAtOnce) {
    backoff_ = 10min;
    ASSERT_NO_FATAL_FAILURE(Start());
    client_->ConnectNow();
    daemon_.Kill(SIGKILL);
    daemon_.Wait();
    ASSERT_TRUE(WaitFor([&] { return !client_->Connected(); }));
    ASSERT_TRUE(daemon_.Start(VFSFLT_PROGRAM, tmpfs_.Root(), tmpfs_.Mount()));
    // Told once the new daemon serves (its ports of the killed one are still there).
    ASSERT_TRUE(WaitFor([&] { return platform::drivers::ReadyPid("vfsflt") == daemon_.Pid(); }));
    client_->ConnectNow();
    ASSERT_TRUE(WaitFor([&] { return client_->Connected(); }));
    {
        std::lock_guard hold(lock_);
        EXPECT_EQ(connections_, (std::vector<bool>{true, false, true}));
    }
    EXPECT_EQ(fsfilter_testing::OpenInChild(tmpfs_.Write("evil.bin", "EVIL inside")), EPERM);
}

TEST_F(FileFilterClientTest, ANewSignatureSetLetsNoHeldOpenGoUnjudged) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string evil = tmpfs_.Write("evil.bin", "EVIL held across the change");
    // Settled, so that its clean verdict is kept: its second open is not asked.
    const std::string clean = tmpfs_.WriteSettled("clean.bin", "fine");
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    ASSERT_EQ(Asked(), 1u);

    Gate(true);
    const pid_t opener = fsfilter_testing::StartOpenInChild(evil);
    ASSERT_TRUE(WaitFor([&] { return Asked() == 2; }));
    client_->ForgetVerdicts();
    Gate(false);
    EXPECT_EQ(fsfilter_testing::WaitOpen(opener), EPERM);
    EXPECT_TRUE(client_->Connected());
    // What was known clean is asked again.
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(Asked(), 3u);
}

TEST_F(FileFilterClientTest, JudgedOpensLeaveNoDescriptorBehind) {
    ASSERT_NO_FATAL_FAILURE(Start(200ms, 0ms));
    constexpr int kOpens = 24;
    std::vector<pid_t> openers;
    for (int i = 0; i < kOpens; ++i)
        openers.push_back(fsfilter_testing::StartOpenInChild(tmpfs_.Write("f" + std::to_string(i), "bytes")));
    for (pid_t opener : openers) EXPECT_EQ(fsfilter_testing::WaitOpen(opener), 0);
    // A file that settled before its open is marked clean, its mark held by a lease on a
    // descriptor of the client's: the leases are given back with the marks.
    client_->ForgetVerdicts();
    // The client keeps its own (its sockets, the filter's groups, its wake-ups); none is on
    // a file.
    const auto onFiles = [&] {
        int count = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
            count += std::filesystem::read_symlink(entry.path(), error).string().starts_with(tmpfs_.Mount() + "/");
        return count;
    };
    EXPECT_TRUE(WaitFor([&] { return onFiles() == 0; })) << onFiles();
}

TEST_F(FileFilterClientTest, AJudgementPastTheTimeOutLetsItsOpenGoUnjudged) {
    ASSERT_NO_FATAL_FAILURE(Start(300ms));
    const std::string evil = tmpfs_.Write("slow.bin", "EVIL judged slowly");
    Gate(true);
    const pid_t opener = fsfilter_testing::StartOpenInChild(evil);
    ASSERT_TRUE(WaitFor([&] { return Asked() == 1; }));
    // Long before the judgement ends.
    EXPECT_EQ(fsfilter_testing::WaitOpen(opener, 5s), 0);
    Gate(false);
    // The late verdict answers nothing, but it refuses: it is kept, and the next open is
    // refused at once, not judged again.
    ASSERT_TRUE(WaitFor([&] { return Concluded() == 1; }));
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
    EXPECT_EQ(Asked(), 1u);
}

// Two users' decisions that take long (files slow to judge), two each, hold all four
// workers: past a tenth of a second one worker's thread is left to finish its judgement
// alone and a new thread takes its place, so root's open of another file is judged at once.
// Each decision is told to stop its engine scan at the scan time-out from its start; and
// the client's stop ends the decisions' waits, which hold its stop no longer.
TEST_F(FileFilterClientTest, DecisionsOfFilesSlowToJudgeHoldNoWorkerFromOthers) {
    ASSERT_NO_FATAL_FAILURE(Start(30s));
    std::vector<std::string> slow;
    for (int i = 0; i < 4; ++i) slow.push_back(tmpfs_.Write("slow" + std::to_string(i) + ".bin", "judged slowly"));
    const std::string evil = tmpfs_.Write("evil.bin", "EVIL");
    Gate(true, "slow");
    ASSERT_EQ(::chmod(tmpfs_.Root().c_str(), 0755), 0);
    std::vector<pid_t> openers;
    for (size_t i = 0; i < slow.size(); ++i)
        openers.push_back(fsfilter_testing::StartOpenInChild(slow[i], fsfilter_testing::Namespace::Test,
                                                             i % 2 ? 65534 : 4343));
    ASSERT_TRUE(WaitFor([&] { return Asked() == 4; }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 5s);
    {
        std::lock_guard hold(lock_);
        for (const std::chrono::milliseconds left : bounds_) {
            EXPECT_GT(left, 25s);
            EXPECT_LE(left, 30s);
        }
    }
    const auto stopping = std::chrono::steady_clock::now();
    client_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s) << "the client's stop waited for the decisions";
    // Let go as the client stopped reading them, unjudged.
    for (pid_t opener : openers) EXPECT_EQ(fsfilter_testing::WaitOpen(opener), 0);
    std::printf("root's open judged in %.0f ms while four slow decisions held every worker\n",
                std::chrono::duration<double, std::milli>(took).count());
}

TEST_F(FileFilterClientTest, OpensBeyondTheBoundOfThoseHeldWaitInTheKernel) {
    // One may wait in the client: the open judged. The others are not read, and wait in the
    // kernel until there is room again: none goes on unjudged.
    ASSERT_NO_FATAL_FAILURE(Start(30s, 10s, 1));
    const std::string evil = tmpfs_.Write("slow.bin", "EVIL judged slowly");
    Gate(true);
    const pid_t first = fsfilter_testing::StartOpenInChild(evil);
    ASSERT_TRUE(WaitFor([&] { return Asked() == 1; }));
    const pid_t more[2] = {fsfilter_testing::StartOpenInChild(evil), fsfilter_testing::StartOpenInChild(evil)};
    std::this_thread::sleep_for(300ms);
    for (pid_t opener : more) EXPECT_EQ(fsfilter_testing::WaitOpen(opener, 1ms), -1);
    Gate(false);
    EXPECT_EQ(fsfilter_testing::WaitOpen(first), EPERM);
    // Read once there was room, and refused by the verdict kept.
    for (pid_t opener : more) EXPECT_EQ(fsfilter_testing::WaitOpen(opener), EPERM);
    EXPECT_EQ(Asked(), 1u);
}

TEST_F(FileFilterClientTest, TheClientsOwnOpensGoOnWhileEveryWorkerJudges) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // As the engine's and the databases' opens are: made by the client's own process (as
    // are these writes, whose closes are not scanned).
    const std::string own = tmpfs_.Write("own.bin", "the client's own");
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) files.push_back(tmpfs_.Write("w" + std::to_string(i), "EVIL"));
    Gate(true);
    // Two users' opens, two each: no user's take more than half the workers.
    ASSERT_EQ(::chmod(tmpfs_.Root().c_str(), 0755), 0);
    std::vector<pid_t> openers;
    for (size_t i = 0; i < files.size(); ++i)
        openers.push_back(fsfilter_testing::StartOpenInChild(files[i], fsfilter_testing::Namespace::Test, i % 2 ? 65534 : 0));
    ASSERT_TRUE(WaitFor([&] { return Asked() == 4; }));
    auto opened = std::async(std::launch::async, [&] {
        const int fd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    });
    EXPECT_EQ(opened.wait_for(5s), std::future_status::ready);
    Gate(false);
    EXPECT_TRUE(opened.get());
    for (pid_t opener : openers) EXPECT_EQ(fsfilter_testing::WaitOpen(opener), EPERM);
}

TEST_F(FileFilterClientTest, TheClientsOwnOpenIsReadPastTheBoundOfThoseHeld) {
    // One open may wait in the client, and does; another user's waits in the kernel, not
    // read. The client's own open comes after both and is answered all the same: reading on
    // reaches it (as the engine's or a database's open would be, in the service).
    ASSERT_NO_FATAL_FAILURE(Start(30s, 10s, 1));
    const std::string own = tmpfs_.Write("own.bin", "the client's own");
    const std::string held = tmpfs_.Write("held.bin", "EVIL held");
    const std::string behind = tmpfs_.Write("behind.bin", "EVIL behind it");
    Gate(true);
    const pid_t first = fsfilter_testing::StartOpenInChild(held);
    ASSERT_TRUE(WaitFor([&] { return Asked() == 1; }));
    const pid_t second = fsfilter_testing::StartOpenInChild(behind);
    std::this_thread::sleep_for(200ms);
    auto opened = std::async(std::launch::async, [&] {
        const int fd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    });
    EXPECT_EQ(opened.wait_for(5s), std::future_status::ready);
    Gate(false);
    EXPECT_TRUE(opened.get());
    EXPECT_EQ(fsfilter_testing::WaitOpen(first), EPERM);
    EXPECT_EQ(fsfilter_testing::WaitOpen(second), EPERM);
}

TEST_F(FileFilterClientTest, AnOpenThatJoinsAnotherUsersWaitingJudgementIsJudgedInItsOwnTurn) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(::chmod(tmpfs_.Root().c_str(), 0755), 0);
    // A user's two slow files take its share of the workers; its open of a shared file then
    // waits for that user's turn.
    const std::string slow[2] = {tmpfs_.Write("slow0", "judged slowly"), tmpfs_.Write("slow1", "judged slowly")};
    const std::string shared = tmpfs_.Write("shared.bin", "EVIL, opened by two users");
    Gate(true, "slow");
    std::vector<pid_t> slowOpens;
    for (const std::string& file : slow) slowOpens.push_back(fsfilter_testing::StartOpenInChild(file, fsfilter_testing::Namespace::Test, 65534));
    ASSERT_TRUE(WaitFor([&] { return Asked() == 2; }));
    const pid_t users = fsfilter_testing::StartOpenInChild(shared, fsfilter_testing::Namespace::Test, 65534);
    std::this_thread::sleep_for(300ms);
    // Root's open joins that judgement and has it judged in root's turn: refused at once,
    // the user's own with it, long before the slow files let the user's turn come.
    const pid_t roots = fsfilter_testing::StartOpenInChild(shared);
    EXPECT_EQ(fsfilter_testing::WaitOpen(roots, 5s), EPERM);
    EXPECT_EQ(fsfilter_testing::WaitOpen(users, 5s), EPERM);
    EXPECT_EQ(Asked(), 3u);
    Gate(false);
    for (pid_t opener : slowOpens) EXPECT_EQ(fsfilter_testing::WaitOpen(opener), 0);
}

TEST_F(FileFilterClientTest, AJoinedOpenWaitsUntilItsOwnTimeOut) {
    ASSERT_NO_FATAL_FAILURE(Start(2s));
    ASSERT_EQ(::chmod(tmpfs_.Root().c_str(), 0755), 0);
    const std::string evil = tmpfs_.Write("slow.bin", "EVIL judged slowly");
    Gate(true);
    const pid_t users = fsfilter_testing::StartOpenInChild(evil, fsfilter_testing::Namespace::Test, 65534);
    ASSERT_TRUE(WaitFor([&] { return Asked() == 1; }));
    std::this_thread::sleep_for(1s);
    const pid_t roots = fsfilter_testing::StartOpenInChild(evil);
    // The first open goes on at its own time-out; the one that joined it a second later
    // still waits, and gets the verdict.
    EXPECT_EQ(fsfilter_testing::WaitOpen(users, 5s), 0);
    EXPECT_EQ(fsfilter_testing::WaitOpen(roots, 1ms), -1);
    Gate(false);
    EXPECT_EQ(fsfilter_testing::WaitOpen(roots), EPERM);
}

TEST_F(FileFilterClientTest, AClientKilledWhileJudgingLeavesNoOpenHeld) {
    ASSERT_TRUE(daemon_.Start(VFSFLT_PROGRAM, tmpfs_.Root(), tmpfs_.Mount()));
    const std::string file = tmpfs_.Write("held.bin", "judged forever");
    // The client in a process of its own, made before this one has threads; its judgement
    // says it began and never ends.
    int judging[2];
    ASSERT_EQ(::pipe2(judging, O_CLOEXEC), 0);
    const pid_t client = ::fork();
    if (client == 0) {
        ::close(judging[0]);
        FileFilterClientOptions options;
        const std::u16string root = platform::FromUtf8(tmpfs_.Root());
        options.paths = FileFilterPaths(root + u"/program", root + u"/data", root + u"/program/service");
        options.minBackoff = backoff_;
        options.decide = [&](const FileScanRequest&) {
            [[maybe_unused]] ssize_t rc = ::write(judging[1], "j", 1);
            for (;;) ::pause();
            return FileDecision{};
        };
        FileFilterClient reader(std::move(options));
        reader.Start();
        for (;;) ::pause();
    }
    ASSERT_GT(client, 0);
    ::close(judging[1]);
    // Until an open waits for its judgement (before the client connects the daemon lets
    // opens go at once).
    pid_t opener = -1;
    const bool held = WaitFor([&] {
        opener = fsfilter_testing::StartOpenInChild(file);
        pollfd ready{judging[0], POLLIN, 0};
        if (::poll(&ready, 1, 200) == 1) return true;
        fsfilter_testing::WaitOpen(opener);
        return false;
    });
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    ::close(judging[0]);
    ASSERT_TRUE(held);
    // The daemon lets the open the dead client read go, and reads the opens again.
    EXPECT_EQ(fsfilter_testing::WaitOpen(opener, 10s), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(file), 0);
}

}  // namespace
