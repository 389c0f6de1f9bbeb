// The service reads a file it holds through the descriptor it holds, never by opening it
// again by a name (/proc/self/fd included): on a watched mount such an open is one more
// permission event of the service's own group, which only the service could answer, and
// which waits behind the others when its reader is full. The judge (a file the engine does
// not read whole, an archive in an archive, a restore pin's MD5, the cloud's checks) and the
// quarantine's packing run over the real engine on the bundled signature set, on files of a
// memory file system of the test's own that a fanotify group of the test's own watches:
// every open of one of its files is an event that names the process that opened it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kestrin/guid.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/scan_cloud_support.h"
#include "velnor/judging/exclusions.h"
#include "velnor/judging/file_judge.h"
#include "velnor/engine/hash_algorithm.h"
#include "velnor/threats/quarantine_store.h"

namespace {

using namespace Velnor::Threats;
using scan_cloud_testing::Described;
using scan_cloud_testing::kTestFile;
namespace fs = std::filesystem;

class HeldFilesTest : public scan_cloud_testing::EngineAndCachesTest {
  protected:
    HeldFilesTest() : EngineAndCachesTest("velnor-held") {}

    void SetUp() override {
        // A private mount namespace (while the process has one thread), so the file system
        // vanishes with the test process whatever happens.
        if (::unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
        EngineAndCachesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        watched_ = dir_.Join("watched");
        fs::create_directories(watched_);
        ASSERT_EQ(::mount("held-files", watched_.c_str(), "tmpfs", 0, "size=64m,mode=0755"), 0)
            << std::strerror(errno);
        mounted_ = true;
        // The product's own folders lie on the watched file system too: a member extracted
        // to a file there would be an open of it.
        ::setenv("VELNOR_ROOT", (watched_ + "/root").c_str(), 1);
        group_.Reset(
            ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE));
        if (!group_) GTEST_SKIP() << "no fanotify: " << std::strerror(errno);
        if (::fanotify_mark(group_.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN, AT_FDCWD,
                            watched_.c_str()) != 0) {
            ASSERT_EQ(errno, EINVAL) << std::strerror(errno);
            GTEST_SKIP() << "the kernel marks no whole file system";
        }

        Velnor::Judging::FileJudgeOptions judging;
        judging.engine = [this] { return engine_; };
        judging.databaseVersion = [] { return 7; };
        judging.exclusions = exclusions_;
        judging.scanCache = &cache_;
        judging.hashVerdicts = &hashVerdicts_;
        judge_ = std::make_unique<Velnor::Judging::FileJudge>(
            Velnor::Seams::ServiceSite{database_, paths_, events_, engine_testing::TestEngineLibrary(), {}, {}}, std::move(judging));
        fs::create_directories(dir_.Join("Quarantine"));
        quarantine_ = platform::FromUtf8(dir_.Join("Quarantine"));
        store_ =
            std::make_unique<QuarantineStore>(database_, quarantine_, engine_testing::TestEngineLibrary(),
                                              QuarantineStore::Options{});
    }
    void TearDown() override {
        ::unsetenv("VELNOR_ROOT");
        if (mounted_) ::umount2(watched_.c_str(), MNT_DETACH);
        EngineAndCachesTest::TearDown();
    }

    // The opens of the watched files this process made since the last call.
    int OwnOpens() {
        int own = 0;
        alignas(fanotify_event_metadata) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(group_.Get(), buffer, sizeof buffer);
            if (n <= 0) return own;
            const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd >= 0) ::close(event->fd);
                if (event->pid == ::getpid()) ++own;
            }
        }
    }
    std::string watched_;
    bool mounted_ = false;
    platform::UniqueFd group_;
    scan_cloud_testing::NoEvents events_;
    std::shared_ptr<Velnor::Judging::ExclusionList> exclusions_ =
        std::make_shared<Velnor::Judging::ExclusionList>();
    std::unique_ptr<Velnor::Judging::FileJudge> judge_;
    std::u16string quarantine_;
    std::unique_ptr<QuarantineStore> store_;
};

TEST_F(HeldFilesTest, WhatTheServiceHoldsItReadsWithoutOpeningItAgain) {
    // An archive in an archive holding the test file.
    const std::string work = watched_ + "/work";
    scan_cloud_testing::WriteSettled(cache_, dir_, "watched/work/eicar.com", kTestFile);
    ASSERT_EQ(std::system(("cd " + work +
                           " && 7z a -bd -tzip inner.zip eicar.com >/dev/null && "
                           "7z a -bd -tzip outer.zip inner.zip >/dev/null")
                              .c_str()),
              0);
    const std::string large(5 << 20, 'L');  // above what the judge reads whole into memory

    struct Case {
        const char* name;
        std::string file, bytes;  // written on the watched file system, unless empty
        // Runs on the descriptor the test opened: whether it came to what the row is about.
        std::function<bool(int fd, const std::string& path)> run;
    } cases[] = {
        {"a large file opened", "large.bin", large,
         [&](int fd, const std::string& path) {
             return judge_
                        ->Judge(Described(fd, path), {Velnor::Judging::Occasion::Open, 0, false},
                                {})
                        .verdict == Velnor::Judging::FileVerdict::Clean;
         }},
        {"a restored file's pin", "restored.bin", large,
         [&](int fd, const std::string& path) {
             const Velnor::Judging::Judgement j = judge_->Judge(
                 Described(fd, path), {Velnor::Judging::Occasion::Open, 0, false}, {});
             return j.verdict == Velnor::Judging::FileVerdict::Excluded &&
                    j.decidedBy == Velnor::Judging::DecidedBy::RestorePin;
         }},
        {"an archive in an archive, on demand", "work/outer.zip", "",
         [&](int fd, const std::string& path) {
             Velnor::Judging::ScanOptions settings;
             settings.archiveScan = true;
             const Velnor::Judging::Judgement j = judge_->Judge(
                 Described(fd, path), {Velnor::Judging::Occasion::OnDemand, 0, false}, settings);
             return j.verdict == Velnor::Judging::FileVerdict::Infected && !j.inner.empty();
         }},
        {"a suspicious program, on demand, for the cloud", "suspicious.exe",
         scan_cloud_testing::SuspiciousImage("held"),
         [&](int fd, const std::string& path) {
             const Velnor::Judging::Judgement j = judge_->Judge(
                 Described(fd, path), {Velnor::Judging::Occasion::OnDemand, 0, true}, {});
             return j.verdict == Velnor::Judging::FileVerdict::Suspicious && j.cloudWait;
         }},
        {"a quarantine of the file held", "packed.bin", large,
         [&](int fd, const std::string& path) {
             ::Quarantine row;
             row.Id = Kestrin::Guid::NewGuidString();
             row.Name = platform::FromUtf8(path);
             return store_->QuarantineOpenFile(row, fd).has_value();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = watched_ + "/" + c.file;
        if (!c.bytes.empty())
            scan_cloud_testing::WriteSettled(cache_, dir_, "watched/" + c.file, c.bytes);
        // What the kernel hands over: the one open of the file, the test's.
        const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        if (c.file == "restored.bin") {
            exclusions_->Replace({{platform::FromUtf8(path), int64_t(c.bytes.size()),
                                   Velnor::Service::ComputeMd5OfOpenFile(engine_testing::TestEngineLibrary(), fd.Get()).value_or(u""),
                                   Velnor::Judging::ExclusionKind::RestoredFile}});
        }
        OwnOpens();
        EXPECT_TRUE(c.run(fd.Get(), path));
        EXPECT_EQ(OwnOpens(), 0);
        // The watch sees an open of the test's: none was missed above.
        EXPECT_TRUE(platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
        EXPECT_EQ(OwnOpens(), 1);
    }
}

}  // namespace
