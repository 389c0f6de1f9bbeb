// The quarantine store and the threat actions on real files, the real 7-Zip library and a
// real SQLite database: packing and restoring byte for byte, Ids that are no GUID text,
// a process killed at each step of packing and restoring, ending the processes that run a
// detected file, and deleting an immutable file on an ext4 image the test mounts itself (in
// a private mount namespace, so nothing outlives the test).
#include <fcntl.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "kestrin/guid.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_mounts.h"
#include "platform/text.h"
#include "velnor/database/init_database.h"
#include "velnor/seams/quarantine_archive.h"
#include "velnor/engine/engine_library.h"
#include "velnor/engine/hash_algorithm.h"
#include "velnor/threats/threat_actions.h"
#include "velnor/threats/threat_protection.h"

namespace Velnor::Threats {
namespace {

using testing_support::RunCommand;
using testing_support::TempFolder;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The standard anti-malware test file.
constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::u16string Wide(const std::string& path) { return platform::FromUtf8(path); }
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void Write(const std::string& path, std::string_view bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Puts this process in a mount namespace of its own, its mounts private, so that nothing the
// test mounts outlives it. Call while the process has one thread. Why not; empty when done.
std::string PrivateMounts() {
    if (geteuid() != 0) return "needs root to mount";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no private mount namespace: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mounts cannot be made private";
    return {};
}

// Unmounts what a test mounted at its points, in their order, when it ends.
struct Unmount {
    std::vector<std::string> points;
    ~Unmount() {
        for (const std::string& point : points) ::umount2(point.c_str(), MNT_DETACH);
    }
};

class ThreatProtectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = Wide(dir_.Join("Quarantine"));
        fs::create_directories(dir_.Join("Quarantine"));
        fs::create_directories(dir_.Join("data"));
        InitDatabase(database_, Database::DatabasePaths::In(Wide(dir_.Join("data"))), {});
    }

    std::unique_ptr<QuarantineStore> MakeStore(
        std::function<void(QuarantineStore::Step, const std::u16string&)> checkpoint = {},
        std::optional<QuarantineStore::Budget> budget = std::nullopt) {
        QuarantineStore::Options options;
        if (budget) options.budget = [budget] { return *budget; };
        options.log = [this](std::string_view line) {
            std::lock_guard hold(logLock_);
            log_.emplace_back(line);
        };
        options.checkpoint = std::move(checkpoint);
        return std::make_unique<QuarantineStore>(database_, folder_, engine_, options);
    }

    // Threat actions' options whose log lines TakeActionLines gives.
    ThreatActions::Options LoggedOptions() {
        ThreatActions::Options options;
        options.log = [this](std::string_view line) {
            std::lock_guard hold(logLock_);
            actionLines_.emplace_back(line);
        };
        return options;
    }
    std::vector<std::string> TakeActionLines() {
        std::lock_guard hold(logLock_);
        return std::exchange(actionLines_, {});
    }

    Quarantine Row(const std::string& path, std::u16string id = Kestrin::Guid::NewGuidString()) {
        Quarantine row;
        row.Id = std::move(id);
        row.Name = Wide(path);
        row.Reason = u"EICAR-Test-File";
        row.IsSigned = true;
        return row;
    }

    std::string Archive(const std::u16string& id) {
        return platform::ToUtf8(Seams::QuarantineArchivePath(folder_, id));
    }
    bool HasRow(const std::u16string& id) { return !database_.GetQuarantineById(id).Id.empty(); }
    // What the crash tests promise: the file is there as itself, or as archive plus row.
    void ExpectKept(const std::string& path, const std::u16string& id, std::string_view bytes) {
        bool original = fs::exists(path) && Read(path) == bytes;
        bool archived = fs::exists(Archive(id)) && HasRow(id);
        EXPECT_TRUE(original || archived) << path;
    }

    Velnor::Engine::EngineLibrary engine_{UMBRANE_LIBRARY_PATH};
    TempFolder dir_;
    std::u16string folder_;
    Database::ServiceDatabase database_;
    std::mutex logLock_;
    std::vector<std::string> log_;
    std::vector<std::string> actionLines_;
};

TEST_F(ThreatProtectionTest, QuarantinedFileIsAnEncryptedArchiveAndComesBackWhole) {
    const std::string path = dir_.Join("home/user/eicar.com");
    Write(path, kTestFile);
    chmod(path.c_str(), 0640);
    timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);

    auto store = MakeStore();
    ThreatActions actions(*store, {});
    DetectedFile file;
    file.id = Kestrin::Guid::NewGuidString();
    file.path = Wide(path);
    file.reason = u"EICAR-Test-File";
    file.terminate = false;
    ASSERT_EQ(actions.HandleDetection(file, static_cast<int32_t>(SuggestedAction::Quarantine)),
              ActionTaken::Quarantined);
    ASSERT_TRUE(actions.WaitIdle(30s));

    EXPECT_FALSE(fs::exists(path));
    const std::string archive = Archive(file.id);
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(fs::path(archive).filename().string(), platform::ToUtf8(file.id) + "kqf.7z");
    // Headers in the clear: listed without a password; data encrypted; the stored path is
    // the full path less its folder.
    std::string listing = RunCommand("7z l -slt '" + archive + "' 2>&1");
    EXPECT_NE(listing.find("7zAES"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Path = /eicar.com"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Wrong password"), std::string::npos) << listing;
    std::string content = RunCommand("7z x -so -p'Qorvin-Plendrax@4836' '" + archive + "' 2>/dev/null");
    EXPECT_EQ(content, kTestFile);
    Quarantine row = database_.GetQuarantineById(file.id);
    EXPECT_EQ(row.Name, file.path);
    EXPECT_EQ(row.Size, static_cast<int64_t>(kTestFile.size()));
    EXPECT_EQ(row.MD5Hash, u"44D88612FEA8A8F36DE82E1278ABB02F");

    ASSERT_TRUE(store->RestoreInPlace(row));
    EXPECT_EQ(Read(path), kTestFile);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(HasRow(file.id));
    EXPECT_TRUE(fs::is_empty(dir_.Join("Quarantine")));
}

TEST_F(ThreatProtectionTest, RestoreToAFolderCreatesItAndRefusesALink) {
    const std::string path = dir_.Join("a/sample.bin");
    Write(path, "payload");
    auto store = MakeStore();
    Quarantine row = Row(path);
    ASSERT_TRUE(store->Quarantine(row));
    fs::create_directories(dir_.Join("elsewhere"));
    fs::create_directory_symlink(dir_.Join("elsewhere"), dir_.Join("link"));
    EXPECT_FALSE(store->Restore(row.Id, Wide(dir_.Join("link"))));
    EXPECT_FALSE(fs::exists(dir_.Join("elsewhere/sample.bin")));
    EXPECT_TRUE(fs::exists(Archive(row.Id)) && HasRow(row.Id));

    ASSERT_TRUE(store->Restore(row.Id, Wide(dir_.Join("new/folder"))));
    EXPECT_EQ(Read(dir_.Join("new/folder/sample.bin")), "payload");
    EXPECT_FALSE(fs::exists(Archive(row.Id)));
    EXPECT_FALSE(HasRow(row.Id));
}

TEST_F(ThreatProtectionTest, IdsThatAreNoGuidTextNameNoFile) {
    const std::string path = dir_.Join("victim.txt");
    Write(path, "keep me");
    // What "../victim" would name under the archive rule, outside the folder.
    const std::string outside = dir_.Join("victimkqf.7z");
    Write(outside, "not an archive of ours");
    auto store = MakeStore();
    for (std::u16string id : {u"../victim", u"../../etc/x", u"", u"{not-a-guid}",
                              u"0123456789abcdef0123456789abcdef0123"}) {
        Quarantine row = Row(path, id);
        EXPECT_FALSE(store->Quarantine(row));
        store->Delete(id);
        EXPECT_FALSE(store->Restore(id, Wide(dir_.Path())));
    }
    EXPECT_EQ(Read(outside), "not an archive of ours");
    EXPECT_EQ(Read(path), "keep me");
    EXPECT_TRUE(fs::is_empty(dir_.Join("Quarantine")));

    // An existing archive is never replaced.
    Quarantine first = Row(path);
    ASSERT_TRUE(store->Quarantine(first));
    const std::string before = Read(Archive(first.Id));
    Write(dir_.Join("other.txt"), "other");
    EXPECT_FALSE(store->Quarantine(Row(dir_.Join("other.txt"), first.Id)));
    EXPECT_EQ(Read(Archive(first.Id)), before);
}

// Each step of packing and restoring, with the process that does it killed there.
TEST_F(ThreatProtectionTest, KilledAtAnyStepKeepsTheOriginalOrTheArchiveWithItsRow) {
    using Step = QuarantineStore::Step;
    for (Step stop : {Step::Packed, Step::Renamed, Step::Recorded, Step::Restoring, Step::Restored}) {
        SCOPED_TRACE(static_cast<int>(stop));
        const std::string path = dir_.Join("files/" + std::to_string(static_cast<int>(stop)));
        Write(path, kTestFile);
        const std::u16string id = Kestrin::Guid::NewGuidString();
        const bool restoring = stop == Step::Restoring || stop == Step::Restored;
        if (restoring) {
            auto store = MakeStore();
            ThreatActions actions(*store, {});
            DetectedFile file;
            file.id = id;
            file.path = Wide(path);
            file.terminate = false;
            ASSERT_TRUE(actions.Quarantine(file));
            ASSERT_TRUE(actions.WaitIdle(30s));
            ASSERT_FALSE(fs::exists(path));
        }
        // The child runs the store itself, without an exec: safe only from a single thread.
        pid_t child = testing_support::ForkSingleThreaded();
        ASSERT_GE(child, 0) << std::strerror(errno);
        if (child == 0) {
            auto store = MakeStore([&](Step step, const std::u16string&) {
                if (step == stop) raise(SIGKILL);
            });
            if (restoring) {
                store->RestoreInPlace(database_.GetQuarantineById(id));
            } else {
                store->Quarantine(Row(path, id));
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ExpectKept(path, id, kTestFile);

        // Start-up finishes what was under way.
        auto store = MakeStore();
        ThreatActions actions(*store, {});
        actions.ResumeRecovered();
        ASSERT_TRUE(actions.WaitIdle(30s));
        ExpectKept(path, id, kTestFile);
        for (const auto& entry : fs::directory_iterator(dir_.Join("Quarantine"))) {
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
        }
        if (stop == Step::Recorded) EXPECT_FALSE(fs::exists(path));  // the deletion completed
        if (stop == Step::Packed) EXPECT_FALSE(fs::exists(Archive(id)));
    }
}

// The service serves clients while its start-up recovery runs: a packing and a restore under
// way then have temporary files that are no leftovers, and must come through whole.
TEST_F(ThreatProtectionTest, RecoveryWhileAPackingAndARestoreRunLeavesThemWhole) {
    using Step = QuarantineStore::Step;
    const std::string packed = dir_.Join("files/packed.com"), packing = dir_.Join("files/packing.com");
    Write(packed, kTestFile);
    Write(packing, "under way");
    const Quarantine restored = Row(packed), added = Row(packing);
    std::promise<void> restoreReached, packReached, release;
    std::shared_future<void> go = release.get_future().share();
    auto store = MakeStore([&](Step step, const std::u16string& id) {
        if (step == Step::Restoring && id == restored.Id) {
            restoreReached.set_value();
            go.wait();
        } else if (step == Step::Packing && id == added.Id) {
            packReached.set_value();
            go.wait();
        }
    });
    ASSERT_TRUE(store->Quarantine(restored));
    fs::remove(packed);

    std::thread restorer(
        [&] { EXPECT_TRUE(store->RestoreInPlace(database_.GetQuarantineById(restored.Id))); });
    std::thread packer([&] { EXPECT_TRUE(store->Quarantine(added)); });
    restoreReached.get_future().wait();
    packReached.get_future().wait();
    auto recovered = std::async(std::launch::async, [&] { return store->Recover(); });
    // Recovery must wait for both; had it run through, it would have removed their files.
    EXPECT_EQ(recovered.wait_for(1s), std::future_status::timeout);
    release.set_value();
    restorer.join();
    packer.join();
    // Nothing was left by an earlier run: the live packing's original is its own caller's.
    EXPECT_TRUE(recovered.get().empty());
    EXPECT_EQ(Read(packed), kTestFile);
    EXPECT_TRUE(fs::exists(Archive(added.Id)));
    EXPECT_TRUE(HasRow(added.Id));
    for (const std::string& line : log_) EXPECT_EQ(line.find("leftover"), std::string::npos) << line;
}

// Deleting every item: those recorded, an archive left without its row, and a packing
// under way (waited for, then deleted); originals still waiting to be deleted go all the
// same, at start-up here.
TEST_F(ThreatProtectionTest, DeletingEveryItemLeavesNoneAndStillDeletesTheOriginals) {
    const std::string recorded = dir_.Join("files/recorded.bin");
    const std::string packing = dir_.Join("files/packing.bin");
    Write(recorded, "recorded");
    Write(packing, "under way");
    const Quarantine first = Row(recorded), second = Row(packing);
    std::promise<void> reached, go;
    auto store = MakeStore([&](QuarantineStore::Step step, const std::u16string& id) {
        if (step != QuarantineStore::Step::Packing || id != second.Id) return;
        reached.set_value();
        go.get_future().wait();
    });
    ASSERT_TRUE(store->Quarantine(first));
    const std::u16string orphan = Kestrin::Guid::NewGuidString();
    Write(Archive(orphan), "an archive without its row");

    std::thread packer([&] { EXPECT_TRUE(store->Quarantine(second)); });
    reached.get_future().wait();
    std::thread deleter([&] { store->DeleteAll(); });
    go.set_value();
    packer.join();
    deleter.join();
    for (const std::u16string& id : {first.Id, second.Id, orphan}) {
        EXPECT_FALSE(fs::exists(Archive(id)));
        EXPECT_FALSE(HasRow(id));
    }
    // The store packs; the originals are the threat actions' to delete.
    EXPECT_TRUE(fs::exists(recorded));
    EXPECT_TRUE(fs::exists(packing));

    ThreatActions actions(*store, {});
    actions.ResumeRecovered();
    ASSERT_TRUE(actions.WaitIdle(30s));
    EXPECT_FALSE(fs::exists(recorded));
    EXPECT_FALSE(fs::exists(packing));
    EXPECT_TRUE(fs::is_empty(dir_.Join("Quarantine")));
    EXPECT_TRUE(database_.GetQuarantineIds().empty());
}

TEST_F(ThreatProtectionTest, KilledWhilePackingALargeFileLeavesItInPlace) {
    const std::string path = dir_.Join("large.bin");
    {
        std::mt19937_64 random(7);
        std::ofstream out(path, std::ios::binary);
        std::vector<uint64_t> block(1 << 16);
        for (int i = 0; i < 96; ++i) {  // 48 MiB that do not compress
            for (uint64_t& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
        }
    }
    const std::string bytes = Read(path);
    const std::u16string id = Kestrin::Guid::NewGuidString();
    const std::string temporary =
        dir_.Join("Quarantine/." + platform::ToUtf8(Seams::QuarantineArchiveName(id)) + ".tmp");
    pid_t child = testing_support::ForkSingleThreaded();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        MakeStore()->Quarantine(Row(path, id));
        _exit(0);
    }
    // Killed once the archive being written has grown past its first megabyte.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::error_code error;
    while (std::chrono::steady_clock::now() < deadline) {
        auto size = fs::file_size(temporary, error);
        if (!error && size > (1u << 20)) break;
        std::this_thread::yield();
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the packing ended before it could be interrupted";
    EXPECT_EQ(Read(path), bytes);
    EXPECT_FALSE(fs::exists(Archive(id)));
    auto store = MakeStore();
    EXPECT_TRUE(store->Recover().empty());
    EXPECT_TRUE(fs::is_empty(dir_.Join("Quarantine")));
    EXPECT_EQ(Read(path), bytes);
}

// ---- threat actions ---------------------------------------------------------------------

pid_t Start(const std::string& program) {
    pid_t child = fork();
    if (child == 0) {
        execl(program.c_str(), program.c_str(), "1000", nullptr);
        _exit(127);
    }
    return child;
}

// True once /proc shows the child running program (after its exec).
bool WaitRunning(pid_t pid, const std::string& program) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string() == program) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST_F(ThreatProtectionTest, ProcessesRunningTheFileOrACopyAreEndedAndTheFileDeleted) {
    const std::string program = dir_.Join("bin/detected");
    const std::string copy = dir_.Join("bin/renamed-copy");
    fs::create_directories(dir_.Join("bin"));
    // A program of this test's own: the actions end every process that runs a file with the
    // detected hash, so a plain copy of sleep would take the machine's other sleeps with it.
    // Bytes after the end of the program change its hash and nothing of how it runs.
    fs::copy_file("/bin/sleep", program);
    std::ofstream(program, std::ios::app | std::ios::binary)
        << "velnor-test " << getpid() << ' ' << dir_.Join("") << '\n';
    fs::copy_file(program, copy);
    pid_t first = Start(program);
    pid_t second = Start(copy);
    ASSERT_TRUE(WaitRunning(first, program) && WaitRunning(second, copy));

    auto store = MakeStore();
    ThreatActions actions(*store, {});
    const std::u16string md5 =
        Velnor::Service::ComputeFileMd5(engine_, Wide(program)).value_or(u"");
    // An empty hash matches only by path.
    std::vector<pid_t> byPath = actions.ProcessesRunning(Wide(program), u"");
    EXPECT_EQ(byPath, std::vector<pid_t>{first});

    DetectedFile file;
    file.path = Wide(program);
    file.hash = md5;
    file.terminate = true;
    EXPECT_EQ(actions.HandleDetection(file, static_cast<int32_t>(SuggestedAction::Delete)),
              ActionTaken::Deleting);
    ASSERT_TRUE(actions.WaitIdle(30s));
    for (pid_t pid : {first, second}) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    EXPECT_FALSE(fs::exists(program));
    EXPECT_TRUE(fs::exists(copy));  // only the detected path is deleted

    // Suggested action 2 leaves the file alone, and so does quarantine while it is off; a
    // quarantine that cannot pack (no GUID text for its Id) is no quarantine either.
    file.path = Wide(copy);
    EXPECT_EQ(actions.HandleDetection(file, 2), ActionTaken::None);
    ThreatActions::Options off;
    off.quarantineOn = [] { return false; };
    ThreatActions switchedOff(*store, off);
    file.id = u"7d1c2f0e-1111-4222-8333-944445555666";
    EXPECT_EQ(switchedOff.HandleDetection(file, 0), ActionTaken::None);
    file.id = u"not-a-guid";
    EXPECT_EQ(actions.HandleDetection(file, 0), ActionTaken::None);
    ASSERT_TRUE(actions.WaitIdle(30s));
    EXPECT_TRUE(fs::exists(copy));
}

TEST_F(ThreatProtectionTest, ImmutableFileIsDeletedOnRetry) {
    if (std::string why = PrivateMounts(); !why.empty()) GTEST_SKIP() << why;
    const std::string image = dir_.Join("ext4.img");
    const std::string point = dir_.Join("ext4");
    fs::create_directories(point);
    if (Shell("truncate -s 8M '" + image + "'") != 0 || Shell("mkfs.ext4 -q -F '" + image + "'") != 0 ||
        Shell("mount -o loop '" + image + "' '" + point + "'") != 0) {
        GTEST_SKIP() << "no ext4 loop mount here";
    }
    const Unmount unmount{{point}};

    const std::string locked = point + "/locked.bin";
    const std::string appendOnly = point + "/append.bin";
    Write(locked, "immutable");
    Write(appendOnly, "append");
    ASSERT_EQ(Shell("chattr +i '" + locked + "'"), 0);
    ASSERT_EQ(Shell("chattr +a '" + appendOnly + "'"), 0);
    ASSERT_NE(unlink(locked.c_str()), 0);

    auto store = MakeStore();
    ThreatActions::Options options;
    options.firstRetry = 10ms;
    ThreatActions actions(*store, options);
    for (const std::string& path : {locked, appendOnly}) {
        DetectedFile file;
        file.path = Wide(path);
        file.terminate = false;
        actions.HandleDetection(file, static_cast<int32_t>(SuggestedAction::Delete));
    }
    ASSERT_TRUE(actions.WaitIdle(30s));
    EXPECT_FALSE(fs::exists(locked));
    EXPECT_FALSE(fs::exists(appendOnly));
}

// On an overlay (a container's root) the file filter hands over the layer's file beneath the
// overlay's, which reports another device and, for a file copied up from the lower layer,
// the lower file's inode: a detected file written in the container and one copied up are
// both deleted from the overlay's path once packed; a file put at the path after the scan
// stays.
TEST_F(ThreatProtectionTest, ADetectedFileOnAnOverlayIsDeletedWhileItHoldsTheContentPacked) {
    if (std::string why = PrivateMounts(); !why.empty()) GTEST_SKIP() << why;
    const std::string base = dir_.Join("layers");
    fs::create_directories(base);
    const Unmount unmount{{base + "/overlay", base + "/upper", base + "/lower"}};
    if (std::string why = testing_support::MountLayeredOverlay(base); !why.empty()) GTEST_SKIP() << why;

    struct Case {
        const char* name;
        std::string lower;  // the lower layer's file of that name, written over in the container
        bool swapped;       // another file put at the path after the scan
    };
    const Case cases[] = {
        {"written", "", false},
        {"copied-up", "the image's own content", false},
        {"swapped", "", true},
    };
    auto store = MakeStore();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = base + "/overlay/" + c.name;
        if (!c.lower.empty()) Write(base + "/lower/" + c.name, c.lower);
        Write(path, kTestFile);
        // The layer's file, as the file filter is handed it; the overlay names it otherwise.
        platform::UniqueFd scanned(open((base + "/upper/files/" + c.name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(scanned);
        struct stat layer {}, named {};
        ASSERT_EQ(fstat(scanned.Get(), &layer), 0);
        ASSERT_EQ(stat(path.c_str(), &named), 0);
        ASSERT_NE(layer.st_dev, named.st_dev);
        if (c.swapped) {
            Write(path + ".new", "another file");
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        }
        ThreatActions actions(*store, LoggedOptions());
        DetectedFile file;
        file.id = Kestrin::Guid::NewGuidString();
        file.path = Wide(path);
        file.reason = u"EICAR-Test-File";
        file.hash = u"44d88612fea8a8f36de82e1278abb02f";
        file.terminate = false;
        file.scanned = scanned.Get();
        EXPECT_EQ(actions.HandleDetection(file, 0), ActionTaken::Quarantined);
        ASSERT_TRUE(actions.WaitIdle(30s));
        EXPECT_EQ(RunCommand("7z x -so -p'Qorvin-Plendrax@4836' '" + Archive(file.id) + "' 2>/dev/null"), kTestFile);
        const std::vector<std::string> lines = TakeActionLines();
        const bool another = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("another file stands at the path now") != std::string::npos;
        });
        if (c.swapped) {
            EXPECT_EQ(Read(path), "another file");
            EXPECT_TRUE(another);
        } else {
            EXPECT_FALSE(fs::exists(path));
            EXPECT_FALSE(another);
        }
    }
}

// Every outcome of a detection is one log line with the threat and the path, a name's
// control characters escaped so that it cannot end the line.
TEST_F(ThreatProtectionTest, EachOutcomeIsOneLogLineWithThreatAndPath) {
    struct Case {
        const char* name;
        int32_t action;
        bool quarantineOn;
        std::string line;  // after "Threat EICAR-Test-File in <path>: "
        bool fileStays;
    };
    const Case cases[] = {
        {"quarantined", 0, true, "quarantined as ", false},
        {"deleted", 1, true, "deleted", false},
        {"quarantine off", 0, false, "left in place (quarantine is off)", true},
        {"no action", 2, true, "left in place (no action is set)", true},
    };
    auto store = MakeStore();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.Join(std::string("logged/") + c.name + "\nThreat forged.com");
        Write(path, kTestFile);
        ThreatActions::Options options = LoggedOptions();
        options.quarantineOn = [&] { return c.quarantineOn; };
        ThreatActions actions(*store, options);
        DetectedFile file;
        file.id = c.action == 0 ? Kestrin::Guid::NewGuidString() : u"";
        file.path = Wide(path);
        file.reason = u"EICAR-Test-File";
        file.terminate = false;
        actions.HandleDetection(file, c.action);
        ASSERT_TRUE(actions.WaitIdle(30s));
        EXPECT_EQ(fs::exists(path), c.fileStays);
        const std::vector<std::string> lines = TakeActionLines();
        ASSERT_EQ(lines.size(), 1u);
        std::string escaped = path;
        escaped.replace(escaped.find('\n'), 1, "\\x0a");
        EXPECT_EQ(lines[0].rfind("Threat EICAR-Test-File in " + escaped + ": " + c.line, 0), 0u) << lines[0];
        if (c.action == 0 && c.quarantineOn)
            EXPECT_NE(lines[0].find(platform::ToUtf8(file.id)), std::string::npos) << lines[0];
    }
}

TEST_F(ThreatProtectionTest, DeletionOrQuarantineThroughALinkedFolderIsRefused) {
    fs::create_directories(dir_.Join("real"));
    Write(dir_.Join("real/target"), "x");
    fs::create_directory_symlink(dir_.Join("real"), dir_.Join("via"));
    auto store = MakeStore();
    ThreatActions actions(*store, LoggedOptions());
    DetectedFile file;
    file.path = Wide(dir_.Join("via/target"));
    file.terminate = false;
    actions.HandleDetection(file, static_cast<int32_t>(SuggestedAction::Delete));
    ASSERT_TRUE(actions.WaitIdle(30s));
    EXPECT_TRUE(fs::exists(dir_.Join("real/target")));
    const std::vector<std::string> lines = TakeActionLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": not deleted: "), std::string::npos) << lines[0];
    // Nor is a file packed through one.
    file.id = Kestrin::Guid::NewGuidString();
    EXPECT_FALSE(actions.Quarantine(file));
    EXPECT_TRUE(fs::exists(dir_.Join("real/target")));
    EXPECT_FALSE(fs::exists(Archive(file.id)));
    EXPECT_FALSE(HasRow(file.id));
}

// The file acted on is the one the scan read: a file that traded places with a copy of a
// running program after the scan opened it is packed as it was judged (or, for a deletion,
// its path is left to the program), and the program's process lives; a file rewritten
// since it was judged is not acted on at all.
TEST_F(ThreatProtectionTest, ActionsTakeTheFileTheScanRead) {
    fs::create_directories(dir_.Join("bin"));
    // A program of this test's own: no other process of the machine shares its hash.
    const std::string program = dir_.Join("bin/running");
    fs::copy_file("/bin/sleep", program);
    std::ofstream(program, std::ios::app | std::ios::binary)
        << "velnor-test " << getpid() << ' ' << dir_.Join("") << '\n';
    pid_t running = Start(program);
    ASSERT_TRUE(WaitRunning(running, program));
    struct Case {
        const char* name;
        int32_t action;
        bool swap;  // else rewritten in place
        ActionTaken taken;
    };
    const Case cases[] = {
        {"swapped, quarantined", 0, true, ActionTaken::Quarantined},
        {"swapped, deleted", 1, true, ActionTaken::Deleting},
        {"rewritten, quarantine", 0, false, ActionTaken::None},
        {"rewritten, deletion", 1, false, ActionTaken::None},
    };
    auto store = MakeStore();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string detected = dir_.Join(std::string("scan/") + c.name + "/detected.com");
        const std::string other = dir_.Join(std::string("scan/") + c.name + "/tool");
        Write(detected, kTestFile);
        platform::UniqueFd scanned(open(detected.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(scanned);
        if (c.swap) {
            fs::copy_file(program, other);
            ASSERT_EQ(renameat2(AT_FDCWD, detected.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
        } else {
            Write(detected, Read(program));
        }
        ThreatActions actions(*store, LoggedOptions());
        DetectedFile file;
        file.id = Kestrin::Guid::NewGuidString();
        file.path = Wide(detected);
        file.reason = u"EICAR-Test-File";
        file.hash = u"44d88612fea8a8f36de82e1278abb02f";
        file.scanned = scanned.Get();
        EXPECT_EQ(actions.HandleDetection(file, c.action), c.taken);
        ASSERT_TRUE(actions.WaitIdle(30s));
        // The program at the scanned path stays, and so does the process that runs it.
        EXPECT_EQ(Read(detected), Read(program));
        EXPECT_EQ(waitpid(running, nullptr, WNOHANG), 0) << "the program's process was ended";
        if (c.taken == ActionTaken::Quarantined) {
            EXPECT_EQ(RunCommand("7z x -so -p'Qorvin-Plendrax@4836' '" + Archive(file.id) +
                                 "' 2>/dev/null"),
                      kTestFile);
            EXPECT_EQ(database_.GetQuarantineById(file.id).MD5Hash, u"44D88612FEA8A8F36DE82E1278ABB02F");
        } else {
            EXPECT_FALSE(fs::exists(Archive(file.id)));
        }
        const std::vector<std::string> lines = TakeActionLines();
        if (!c.swap) {
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find(c.action == 0 ? "left in place" : "not deleted: its content "
                                                                          "is no longer the one detected"),
                      std::string::npos)
                << lines.back();
        }
    }
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
}

// A detection of root's scan is counted against the owner of the file (here uid 65534,
// whose share holds one of the two files); what a user asks for, against that user.
TEST_F(ThreatProtectionTest, RootsDetectionsTakeTheShareOfTheFilesOwner) {
    QuarantineStore::Budget budget;
    budget.perUser = 1 << 20;
    auto store = MakeStore({}, budget);
    ThreatActions actions(*store, {});
    std::mt19937_64 random(11);
    std::string bytes(700 << 10, '\0');
    const auto detection = [&](const std::string& name) {
        for (char& c : bytes) c = static_cast<char>(random());
        const std::string path = dir_.Join("users/" + name);
        Write(path, bytes);
        EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
        DetectedFile file;
        file.id = Kestrin::Guid::NewGuidString();
        file.path = Wide(path);
        file.terminate = false;
        return file;
    };
    bool overBudget = false;
    ASSERT_TRUE(actions.Quarantine(detection("first.bin"), &overBudget));
    EXPECT_FALSE(actions.Quarantine(detection("second.bin"), &overBudget));
    EXPECT_TRUE(overBudget);
    // Root's own request counts against the quarantine as a whole.
    DetectedFile asked = detection("third.bin");
    asked.owner = 0;
    overBudget = false;
    EXPECT_TRUE(actions.Quarantine(asked, &overBudget));
    ASSERT_TRUE(actions.WaitIdle(30s));
    std::lock_guard hold(logLock_);
    EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [](const std::string& line) {
        return line.find("uid 65534 has 1 MB of its 1 MB share") != std::string::npos;
    }));
}

}  // namespace
}  // namespace Velnor::Threats
