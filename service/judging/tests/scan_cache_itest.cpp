// The scan cache on real files and real file systems: which changes make a stored verdict
// stale, what is kept only in memory, the table file of a volume, and keys of file systems
// the test mounts itself (in a private mount namespace, so nothing outlives the test).
#include "velnor/judging/scan_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kestrin/guid.h"
#include "velnor/volumes/volume.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "support/fixture_bytes.h"
#include "velnor/engine/engine_library.h"

namespace Velnor::Judging {
namespace {

using testing_support::TempFolder;
using namespace VerdictFiles::fixture;
namespace fs = std::filesystem;

constexpr int64_t kOneDayAfter1970 = 116444736000000000 + 864000000000;

std::u16string Wide(const std::string& path) { return platform::FromUtf8(path); }

void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ScanCacheFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        cache_ = std::make_unique<ScanCache>(engine_, [this] { return now_; });
        cache_->SetCacheFolder(Wide(dir_.Join("Cache")));
    }

    // The state of a file once its change time has settled (a verdict for a file changed
    // within the last clock tick is not stored).
    FileState Settled(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::optional<FileState> state = cache_->Snapshot(Wide(path));
            if (!state) ADD_FAILURE() << "no state for " << path;
            if (!state || state->settled) return state.value_or(FileState{});
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "change time never settled";
                return *state;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    VerdictFiles::CachedVerdictCode CodeOf(const std::string& path) {
        std::optional<FileState> state = cache_->Snapshot(Wide(path));
        return state ? cache_->Lookup(*state).code : VerdictFiles::CachedVerdictCode::None;
    }

    Velnor::Engine::EngineLibrary engine_{UMBRANE_LIBRARY_PATH};
    TempFolder dir_;
    int64_t now_ = kOneDayAfter1970;
    std::unique_ptr<ScanCache> cache_;
};

struct StaleCase {
    const char* name;
    // Changes the file at path; returns the path to look it up by afterwards.
    std::function<std::string(const std::string& path)> change;
    bool hit;
};

TEST_F(ScanCacheFiles, OnlyAnUnchangedFileKeepsItsVerdict) {
    auto putBackTimes = [](const std::string& path, const struct stat& before) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const StaleCase cases[] = {
        {"unchanged", [](const std::string& p) { return p; }, true},
        {"same-size rewrite with its modification time put back",
         [&](const std::string& p) {
             struct stat st {};
             ::stat(p.c_str(), &st);
             Write(p, "MZ-evil!");
             putBackTimes(p, st);
             return p;
         },
         false},
        {"chmod", [](const std::string& p) { ::chmod(p.c_str(), 0600); return p; }, false},
        {"touch", [](const std::string& p) { ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); return p; },
         false},
        {"append", [](const std::string& p) { std::ofstream(p, std::ios::app) << "x"; return p; },
         false},
        {"deleted and made again",
         [](const std::string& p) { ::unlink(p.c_str()); Write(p, "MZ-clean"); return p; },
         false},
        // Renaming a file sets its change time on Linux file systems, which a content
        // rewrite would set too: it cannot keep the verdict.
        {"file renamed",
         [](const std::string& p) {
             ::rename(p.c_str(), (p + ".moved").c_str());
             return p + ".moved";
         },
         false},
        // Renaming a folder above it leaves the file's inode untouched: the inode key
        // follows the file to its new path.
        {"its folder renamed",
         [](const std::string& p) {
             const fs::path folder = fs::path(p).parent_path();
             fs::rename(folder, folder.string() + "-moved");
             return folder.string() + "-moved/" + fs::path(p).filename().string();
         },
         true},
    };
    int n = 0;
    for (const StaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.Join("case" + std::to_string(n++) + "/program.exe");
        Write(path, "MZ-clean");
        const FileState before = Settled(path);
        EXPECT_FALSE(cache_->Add(before, VerdictFiles::CachedVerdictCode::Clean, 7));
        ASSERT_EQ(cache_->Lookup(before).code, VerdictFiles::CachedVerdictCode::Clean);
        const std::string after = c.change(path);
        EXPECT_EQ(CodeOf(after), c.hit ? VerdictFiles::CachedVerdictCode::Clean
                                       : VerdictFiles::CachedVerdictCode::None);
        // The next case's file may be given an inode a case freed: its record goes, so
        // that the next file starts without one.
        cache_->Remove(before);
    }
}

TEST_F(ScanCacheFiles, StateBeforeTheScanIsWhatTheVerdictBelongsTo) {
    const std::string path = dir_.Join("a.exe");
    Write(path, "MZ-clean");
    const FileState before = Settled(path);
    EXPECT_FALSE(cache_->Add(before, VerdictFiles::CachedVerdictCode::BeingScanned, 7));
    Write(path, "MZ-other");  // changed while it was being scanned
    EXPECT_TRUE(cache_->Add(before, VerdictFiles::CachedVerdictCode::Clean, 7));
    EXPECT_EQ(CodeOf(path), VerdictFiles::CachedVerdictCode::None);
    EXPECT_EQ(cache_->Lookup(before).code, VerdictFiles::CachedVerdictCode::Clean);
}

TEST_F(ScanCacheFiles, VerdictForAFileChangedThisTickIsNotStored) {
    const std::string path = dir_.Join("fresh.exe");
    Write(path, "MZ");
    // How soon a fresh state settles depends on the machine's load; whether one has is
    // what the cache goes by.
    FileState fresh = Settled(path);
    fresh.settled = false;
    EXPECT_FALSE(cache_->Add(fresh, VerdictFiles::CachedVerdictCode::Clean, 7));
    EXPECT_EQ(cache_->Lookup(fresh).code, VerdictFiles::CachedVerdictCode::None);
    fresh.settled = true;
    EXPECT_FALSE(cache_->Add(fresh, VerdictFiles::CachedVerdictCode::Clean, 7));
    EXPECT_EQ(cache_->Lookup(fresh).code, VerdictFiles::CachedVerdictCode::Clean);
    // An unsettled verdict also drops the one stored before.
    fresh.settled = false;
    EXPECT_TRUE(cache_->Add(fresh, VerdictFiles::CachedVerdictCode::Infected, 7));
    EXPECT_EQ(cache_->Lookup(fresh).code, VerdictFiles::CachedVerdictCode::None);
}

TEST_F(ScanCacheFiles, BeingScannedLivesInMemoryAndExpires) {
    const std::string path = dir_.Join("b.exe");
    Write(path, "MZ");
    const FileState state = Settled(path);
    EXPECT_FALSE(cache_->Add(state, VerdictFiles::CachedVerdictCode::Clean, 7));
    EXPECT_TRUE(cache_->Add(state, VerdictFiles::CachedVerdictCode::BeingScanned, 8));
    const ScanCacheEntry scanning = cache_->Lookup(state);
    EXPECT_EQ(scanning.code, VerdictFiles::CachedVerdictCode::BeingScanned);
    EXPECT_EQ(scanning.databaseVersion, 8);
    cache_->SaveTables(false);
    {
        ScanCache restarted(engine_, [this] { return now_; });
        restarted.SetCacheFolder(Wide(dir_.Join("Cache")));
        EXPECT_EQ(restarted.Lookup(state).code, VerdictFiles::CachedVerdictCode::Clean);
    }
    now_ += 301 * 10000000LL;  // a scan that never ended
    EXPECT_EQ(cache_->Lookup(state).code, VerdictFiles::CachedVerdictCode::Clean);

    // "No verdict" is not stored; it removes what was there.
    EXPECT_TRUE(cache_->Add(state, VerdictFiles::CachedVerdictCode::ScannedNoVerdict, 8));
    EXPECT_EQ(cache_->Lookup(state).code, VerdictFiles::CachedVerdictCode::None);
    EXPECT_FALSE(cache_->Add(state, VerdictFiles::CachedVerdictCode::None, 8));
    EXPECT_FALSE(cache_->Remove(state));
}

TEST_F(ScanCacheFiles, VolumeTableFileHasTheLayoutAndLoadsBack) {
    const std::string path = dir_.Join("c.exe");
    Write(path, "MZ-0123456789");
    const FileState state = Settled(path);
    ASSERT_FALSE(cache_->Add(state, VerdictFiles::CachedVerdictCode::Clean, 42));
    EXPECT_EQ(cache_->SaveTables(false), 1u);

    // Independent facts of the file: its stat and volume.
    struct statx st {};
    ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &st), 0);
    GUID volume{};
    bool found = false;
    const std::u16string device = u"\\Device\\HarddiskVolume" +
        Wide(std::to_string(makedev(st.stx_dev_major, st.stx_dev_minor)));
    for (Kestrin::IO::VolumeEnumerator e(false); e.Current(); e.MoveNext()) {
        if (e.Current()->devicePath == device) {
            volume = e.Current()->guid;
            found = true;
        }
    }
    // A folder on tmpfs or another file system without a block device: its identity is
    // the name-based one the cache made.
    if (!found) volume = state.volume;
    auto fileTime = [](const struct statx_timestamp& t) {
        return static_cast<uint64_t>(116444736000000000 + t.tv_sec * 10000000 + t.tv_nsec / 100);
    };
    const std::string guidText = platform::ToUtf8(Kestrin::Guid::ToString(volume));
    std::string guidHex = LeHex(volume.Data1, 4) + LeHex(volume.Data2, 2) + LeHex(volume.Data3, 2);
    guidHex += ToHex({volume.Data4, volume.Data4 + 8});
    const std::string expected = "564c4e5343444201" + guidHex + "10" "01000000" "00000000" +
                                 "03" "80aefeff" + LeHex(fileTime(st.stx_mtime), 8) +
                                 LeHex(st.stx_size, 8) + LeHex(fileTime(st.stx_ctime), 8) +
                                 "0000000000000000" "2a000000" + LeHex(st.stx_ino, 8) +
                                 "0000000000000000" "00000000";
    const std::string file = dir_.Join("Cache/" + guidText + ".vxc");
    EXPECT_EQ(ToHex(ReadFile(file)), expected);

    WriteFile(file, FromHex(expected));
    ScanCache restarted(engine_);
    restarted.SetCacheFolder(Wide(dir_.Join("Cache")));
    const ScanCacheEntry entry = restarted.Lookup(Wide(path));
    EXPECT_EQ(entry.code, VerdictFiles::CachedVerdictCode::Clean);
    EXPECT_EQ(entry.databaseVersion, 42);
    EXPECT_EQ(entry.size, st.stx_size);
    EXPECT_EQ(entry.stamp, -86400);
}

TEST_F(ScanCacheFiles, UnresolvableFilesHaveNoStateAndNoRecord) {
    EXPECT_FALSE(cache_->Snapshot(u"relative/path.exe"));
    EXPECT_FALSE(cache_->Snapshot(Wide(dir_.Join("missing.exe"))));
    EXPECT_FALSE(cache_->Snapshot(u"/dev/null"));           // not a regular file
    EXPECT_FALSE(cache_->Snapshot(u"/proc/self/status"));   // contents change unseen
    EXPECT_FALSE(cache_->Add(u"relative/path.exe", VerdictFiles::CachedVerdictCode::Clean, 1));
    EXPECT_EQ(cache_->Lookup(u"relative/path.exe").code, VerdictFiles::CachedVerdictCode::None);
    EXPECT_FALSE(cache_->Remove(u"relative/path.exe"));
    EXPECT_FALSE(cache_->Add(FileState{}, VerdictFiles::CachedVerdictCode::Clean, 1));

    ScanCache unset(engine_);
    try {
        unset.Lookup(Wide(dir_.Join("missing.exe")));
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cache path should be set.");
    }
}

// ---- file systems made by the test ----

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class ScanCacheMounts : public ScanCacheFiles {
  protected:
    void SetUp() override {
        // A private mount namespace (needs a process with one thread: before the cache's
        // watcher starts), so the mounts vanish with the test process whatever happens.
        if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << errno;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "mounts cannot be made private";
        }
        ScanCacheFiles::SetUp();
    }

    void TearDown() override {
        cache_.reset();
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }

    // Mounts a fresh image made by mkfs at dir/name; false when loop mounts are impossible.
    bool MountImage(const std::string& name, const std::string& mkfs) {
        const std::string image = dir_.Join(name + ".img");
        const std::string point = dir_.Join(name);
        fs::create_directories(point);
        if (Shell("truncate -s 8M '" + image + "'") != 0 || Shell(mkfs + " '" + image + "'") != 0 ||
            Shell("mount -o loop '" + image + "' '" + point + "'") != 0) {
            return false;
        }
        mounts_.push_back(point);
        return true;
    }

    bool MountTmpfs(const std::string& name) {
        const std::string point = dir_.Join(name);
        fs::create_directories(point);
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
        mounts_.push_back(point);
        return true;
    }

    std::vector<std::string> mounts_;
};

TEST_F(ScanCacheMounts, KeysOfTwoFileSystemsNeverMeet) {
    if (!MountImage("one", "mkfs.ext4 -q -F") || !MountImage("two", "mkfs.ext4 -q -F")) {
        GTEST_SKIP() << "loop devices are not available";
    }
    ASSERT_TRUE(MountTmpfs("three"));
    const std::string a = dir_.Join("one/program.exe");
    const std::string b = dir_.Join("two/program.exe");
    const std::string c = dir_.Join("three/program.exe");
    for (const std::string& p : {a, b, c}) Write(p, "MZ-same");
    const FileState sa = Settled(a), sb = Settled(b), sc = Settled(c);
    // Fresh file systems give their first file the same inode: only the volume tells them
    // apart.
    EXPECT_EQ(sa.inode, sb.inode);
    EXPECT_NE(sa.volume, sb.volume);
    EXPECT_NE(sa.volume, sc.volume);
    EXPECT_NE(sb.volume, sc.volume);
    EXPECT_EQ(sc.keyKind, sa.keyKind);  // tmpfs has stable inodes too

    EXPECT_FALSE(cache_->Add(sa, VerdictFiles::CachedVerdictCode::Infected, 3));
    EXPECT_EQ(cache_->Lookup(sb).code, VerdictFiles::CachedVerdictCode::None);
    EXPECT_EQ(cache_->Lookup(sc).code, VerdictFiles::CachedVerdictCode::None);
    EXPECT_FALSE(cache_->Add(sb, VerdictFiles::CachedVerdictCode::Clean, 3));
    EXPECT_EQ(cache_->Lookup(sa).code, VerdictFiles::CachedVerdictCode::Infected);
    cache_->SaveTables(false);
    size_t tables = 0;
    for (const auto& entry : fs::directory_iterator(dir_.Join("Cache"))) {
        tables += entry.path().extension() == ".vxc";
    }
    EXPECT_EQ(tables, 2u);
}

TEST_F(ScanCacheMounts, FatFilesAreKeyedByTheirPathIgnoringCase) {
    if (!MountImage("card", "mkfs.vfat")) {
        GTEST_SKIP() << "a vfat image cannot be mounted (kernel without vfat, or no loop devices)";
    }
    const std::string upper = dir_.Join("card/DIR/SETUP.EXE");
    Write(upper, "MZ-fat");
    const FileState state = Settled(upper);
    EXPECT_NE(state.keyKind, FileState{}.keyKind);
    EXPECT_FALSE(cache_->Add(state, VerdictFiles::CachedVerdictCode::Clean, 5));
    EXPECT_EQ(CodeOf(dir_.Join("card/dir/setup.exe")), VerdictFiles::CachedVerdictCode::Clean);
    // Another name is another key.
    ASSERT_EQ(::rename(upper.c_str(), dir_.Join("card/DIR/OTHER.EXE").c_str()), 0);
    const FileState moved = Settled(dir_.Join("card/DIR/OTHER.EXE"));
    EXPECT_NE(moved.key, state.key);
    EXPECT_EQ(cache_->Lookup(moved).code, VerdictFiles::CachedVerdictCode::None);
}

TEST_F(ScanCacheMounts, AVolumeMountedLaterIsFound) {
    // The cache (and its view of the mount table) exists before the mount.
    ASSERT_TRUE(cache_->Snapshot(Wide(dir_.Path())));
    ASSERT_TRUE(MountTmpfs("late"));
    Write(dir_.Join("late/x.exe"), "MZ");
    const FileState state = Settled(dir_.Join("late/x.exe"));
    EXPECT_FALSE(cache_->Add(state, VerdictFiles::CachedVerdictCode::Clean, 1));
    EXPECT_EQ(CodeOf(dir_.Join("late/x.exe")), VerdictFiles::CachedVerdictCode::Clean);
}

}  // namespace
}  // namespace Velnor::Judging
