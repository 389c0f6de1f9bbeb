// Real-time protection in the real service, run as root through the runner on the bundled
// signature set, with its file filter watching only a memory file system of the test's own
// (private mount namespace, named by the filter's "WatchedMounts" setting): the standard
// test file cannot be opened (also from another mount namespace, or a container's overlay
// root), a clean file can, a clean file that gets the test string is
// refused at its next open, an excluded folder's files open, and a detection is recorded
// under the real-time scan log. A process that opens an infected file is ended when its own
// image scans infected, and left running when it does not. A file of a type the settings
// leave out opens unscanned, and with the timing log on each scan leaves its line.
// Protection holds through a moment in which the service has almost no descriptor left, for
// a file rewritten right after a clean open on a file system with whole-second times, for a
// file below a path too long to name, and for the file systems mounted later below the
// watched one, in the test's namespace or in a child namespace of their own. A file the
// service does not read whole is judged without the service opening it. A user who
// binds a folder of its own over the data folder's name in a namespace of its own gets no
// verdict from that name: the test file it writes there is refused to it, and to root at
// its real path afterwards. A file changed through a writable mapping after a clean open is
// refused to the next opener.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/unique_fd.h"
#include "support/on_access_session.h"

namespace {

using namespace on_access_session;

// In a child that runs as `user` in a user and a mount namespace of its own (what `unshare
// -Urm` run by that user makes), binds `source` over `target`, writes `bytes` to
// target/folder/name and opens the file again and again until an open is refused (EPERM) or
// `limit` passes. 0 once refused, -1 after the limit, 1 when no such namespace can be made,
// else the step that failed. Only system calls run in the child: the test has threads.
int RefusedUnderABoundName(uid_t user, const std::string& source, const std::string& target,
                           const std::string& folder, const std::string& name, const std::string& bytes,
                           std::chrono::milliseconds limit) {
    const std::string map = "0 " + std::to_string(user) + " 1";
    const std::string inside = target + "/" + folder;
    const std::string file = inside + "/" + name;
    const auto put = [](const char* path, const std::string& text) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) ::close(fd);
        return written;
    };
    const pid_t child = ::fork();
    if (child == 0) {
        // Dumpable again after the change of ids, so that its /proc entries are its own.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
            ::setresuid(user, user, user) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0)
            ::_exit(2);
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(1);
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", map) ||
            !put("/proc/self/gid_map", map) || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(3);
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(4);
        ::mkdir(inside.c_str(), 0755);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::close(fd) != 0)
            ::_exit(5);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t deadline = now.tv_sec * 1000 + now.tv_nsec / 1000000 + limit.count();
        for (;;) {
            const int opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (opened < 0 && errno == EPERM) ::_exit(0);
            if (opened >= 0) ::close(opened);
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec * 1000 + now.tv_nsec / 1000000 > deadline) ::_exit(6);
            const timespec pause{0, 5'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (child < 0) return errno;
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return 7;
    return WEXITSTATUS(status) == 6 ? -1 : WEXITSTATUS(status);
}

TEST_F(OnAccessTest, InfectedFilesCannotBeOpenedAndDetectionsAreLogged) {
    const std::string evil = tmpfs_.Write("detection-test.txt", kEicar);
    const std::string clean = tmpfs_.Write("clean.txt", "nothing to see here\n");

    // Once the real-time client has connected, the test file's open fails.
    ASSERT_TRUE(fsfilter_testing::WaitFor(
        [&] { return fsfilter_testing::OpenInChild(evil) == EPERM; }, std::chrono::seconds(60)))
        << ServiceLog();
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    // The same from a mount namespace of its own (a copy of the mounts), and from a
    // container-like root: an overlay over layers on the watched file system.
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil, 0, fsfilter_testing::Namespace::Own), EPERM);
    tmpfs_.Write("layers/lower/usr/bin/detection-test", kEicar);
    EXPECT_EQ(fsfilter_testing::OpenInOverlayRoot(tmpfs_.Mount() + "/layers", "/usr/bin/detection-test"), EPERM);
    // Clients heard of the detection as a real-time scan's infected file.
    std::shared_ptr<ServiceFileEndEventArgument> heard;
    client_.EventsUntil([&](const ServiceEvent& e) {
        auto file = e.ArgumentAs<ServiceFileEndEventArgument>();
        if (e.Kind == EK::FileEnd && file && file->Path == platform::FromUtf8(evil)) heard = file;
        return heard != nullptr;
    });
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->Type, 2);
    EXPECT_TRUE(heard->IsInfected);
    EXPECT_NE(heard->ThreatName.find(u"EICAR-Test-File"), std::u16string::npos);

    // The test string written into the clean file: its next open fails.
    tmpfs_.Write("clean.txt", kEicar);
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), EPERM);

    // Each detection left a detail row under the real-time row and raised its count (once
    // the verdict was given: the open does not wait for the database). The count is of
    // detections: a file judged again after the verdicts were forgotten (the signature set's
    // load finishing after the first judgement) counts again under its one row.
    const std::string realTime = Row("SELECT TaskId FROM ScanLogs WHERE ScanType=2");
    ASSERT_FALSE(realTime.empty());
    EXPECT_TRUE(Eventually(
        [&] { return std::atol(Row("SELECT InfectedObjectsCount FROM ScanLogs WHERE ScanType=2").c_str()) >= 3; },
        std::chrono::seconds(10)))
        << Row("SELECT InfectedObjectsCount FROM ScanLogs WHERE ScanType=2");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM ScanLogDetails WHERE TaskId=" + realTime +
                  " AND FileName='" + evil + "'"),
              "1");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM ScanLogDetails WHERE TaskId=" + realTime +
                  " AND FileName='" + clean + "'"),
              "1");
}

// Apart from the detections counted above: an exclusion's change forgets the kept verdicts,
// and a file written just before it would be found again by its close scan, under a row of
// its own.
TEST_F(OnAccessTest, AnExcludedFoldersFilesOpen) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    fs::create_directories(tmpfs_.Mount() + "/excluded");
    ServiceWhiteListData exclusions;
    WhiteListData exclusion;
    exclusion.FileName = platform::FromUtf8(tmpfs_.Mount() + "/excluded");
    exclusions.Items = {exclusion};
    ASSERT_TRUE(client_.Ask(With<RK::AddWhiteListEntries>(exclusions)));
    ASSERT_TRUE(Eventually([&] { return Count("WhiteList") == "1"; }, std::chrono::seconds(10)));
    const std::string excluded = tmpfs_.Write("excluded/detection-test.txt", kEicar);
    EXPECT_EQ(fsfilter_testing::OpenInChild(excluded), 0);
}

TEST_F(OnAccessTest, AMomentWithoutDescriptorsDoesNotEndProtection) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    // More files than the service's client may leave untaken.
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) files.push_back(tmpfs_.Write("shortage/f" + std::to_string(i), "harmless " + std::to_string(i)));
    const pid_t service = ServicePid();
    ASSERT_GT(service, 0);
    // The service done with what came before (the probe's detection reports, the files'
    // close scans): what the moment does to them is not what is tried here.
    ASSERT_TRUE(fsfilter_testing::WaitFor([&] {
        const long before = fsfilter_testing::CpuTicks(std::vector<pid_t>{service});
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return fsfilter_testing::CpuTicks(std::vector<pid_t>{service}) - before <= 1;
    }));
    // The service is left a few descriptors only: an event it read from the filter's group
    // then would find none, and the kernel would refuse that open. The few keep the
    // sanitizers' runtime going.
    rlimit usual{};
    ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, nullptr, &usual), 0);
    size_t open = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(service) + "/fd")) ++open;
    const rlimit scarce{rlim_t(open + 8), usual.rlim_max};
    ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, &scarce, nullptr), 0);
    // A limit lowered from outside is seen within a second (the reader looks at it now and
    // then while far from it).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::vector<pid_t> openers;
    for (const std::string& file : files) openers.push_back(fsfilter_testing::StartOpenInChild(file));
    // They go on, and at once rather than after the filter's time-out: the test file, written
    // and opened within the moment, goes on or is refused.
    const std::string evil = tmpfs_.Write("shortage/evil.txt", kEicar);
    const pid_t evil_opener = fsfilter_testing::StartOpenInChild(evil);
    for (pid_t opener : openers) EXPECT_EQ(fsfilter_testing::WaitOpen(opener, std::chrono::seconds(20)), 0);
    const int evil_open = fsfilter_testing::WaitOpen(evil_opener, std::chrono::seconds(20));
    EXPECT_TRUE(evil_open == 0 || evil_open == EPERM) << evil_open;
    ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, &usual, nullptr), 0);
    // Descriptors again: the file is judged at its next open and refused, once the client
    // has connected again (its back-off).
    EXPECT_TRUE(fsfilter_testing::WaitFor([&] { return fsfilter_testing::OpenInChild(evil) == EPERM; },
                                          std::chrono::seconds(10)))
        << ServiceLog();
}

TEST_F(OnAccessTest, AFileRewrittenRightAfterACleanOpenIsJudgedAgainWhereTimesAreWholeSeconds) {
    // ext4 with inodes of the old size keeps whole seconds; mounted below the watched tmpfs.
    const std::string image = tmpfs_.Mount() + "/coarse.img";
    const std::string point = tmpfs_.Mount() + "/coarse";
    fs::create_directories(point);
    const Ext4Mount coarse(image, point, "-I 128");
    if (!coarse.Mounted()) GTEST_SKIP() << "no loop mount of an ext4 image here";
    const std::string probe = point + "/probe.txt";
    std::ofstream(probe) << kEicar;
    ASSERT_TRUE(fsfilter_testing::WaitFor([&] { return fsfilter_testing::OpenInChild(probe) == EPERM; },
                                          std::chrono::seconds(60)))
        << ServiceLog();
    struct stat st {};
    ASSERT_EQ(::stat(probe.c_str(), &st), 0);
    EXPECT_EQ(st.st_ctim.tv_nsec, 0) << "the image keeps finer times";

    // Early in a second, so that everything below happens within it.
    ASSERT_TRUE(fsfilter_testing::WaitFor([] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_nsec < 200'000'000;
    }));
    const std::string file = point + "/rewritten.txt";
    std::ofstream(file) << std::string(kEicar.size(), 'x');
    // Judged clean once.
    EXPECT_EQ(fsfilter_testing::OpenInChild(file), 0);
    // A writer whose open is allowed writes the test string over it, same size, at once,
    // and keeps the file open (no close tells of the change).
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        const char status = fd >= 0 && ::pwrite(fd, kEicar.data(), kEicar.size(), 0) == ssize_t(kEicar.size());
        [[maybe_unused]] ssize_t rc = ::write(ready[1], &status, 1);
        char byte;
        rc = ::read(done[0], &byte, 1);
        ::_exit(0);
    }
    char status = 0;
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ASSERT_EQ(status, 1);
    // The next open is judged on what the file holds now.
    EXPECT_EQ(fsfilter_testing::OpenInChild(file), EPERM);
    ::close(done[1]);
    ::waitpid(writer, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0]}) ::close(fd);
}

TEST_F(OnAccessTest, AFileBelowAPathTooLongToNameIsRefused) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    const std::vector<std::string> folders = fsfilter_testing::DeepFolders(tmpfs_.Mount(), 4200);
    ASSERT_TRUE(fsfilter_testing::WriteBelow(tmpfs_.Mount(), folders, "detection-test.txt", kEicar));
    EXPECT_EQ(fsfilter_testing::OpenBelowInChild(tmpfs_.Mount(), folders, "detection-test.txt"), EPERM);
}

TEST_F(OnAccessTest, FileSystemsMountedBelowTheWatchedOneAreWatchedInEveryNamespace) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    // No device behind it.
    const std::string ram = tmpfs_.Mount() + "/ram";
    fs::create_directories(ram);
    ASSERT_EQ(::mount("ram", ram.c_str(), "ramfs", 0, nullptr), 0) << std::strerror(errno);
    const std::string evil = tmpfs_.Write("ram/detection-test.txt", kEicar);
    EXPECT_TRUE(fsfilter_testing::WaitFor([&] { return fsfilter_testing::OpenInChild(evil) == EPERM; }))
        << ServiceLog();
    // A tmpfs that only a child namespace of its own sees, as `unshare -Urm` makes one.
    const std::string point = tmpfs_.Mount() + "/child";
    fs::create_directories(point);
    EXPECT_EQ(fsfilter_testing::RefusedInChildNamespace(point, "detection-test.txt", kEicar, std::chrono::seconds(20)), 0)
        << ServiceLog();
    ::umount2(ram.c_str(), MNT_DETACH);
}

// What a user's own mount namespace shows under the data folder's name decides nothing: the
// file is judged on its content, and no clean verdict of it outlives the open.
TEST_F(OnAccessTest, AFileUnderTheDataFoldersNameInAUsersNamespaceIsJudgedOnItsContent) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    constexpr uid_t kNobody = 65534;
    // A folder of the user's on the watched file system, reachable to the user.
    const std::string source = tmpfs_.Mount() + "/pub/z";
    fs::create_directories(source);
    ASSERT_EQ(::chown(source.c_str(), kNobody, kNobody), 0);
    ::chmod(tmpfs_.Root().c_str(), 0711);
    const std::string dataParent = root_ + "/var/lib/VELNOR";
    ASSERT_TRUE(fs::is_directory(dataParent + "/Granite"));
    const int refused = RefusedUnderABoundName(kNobody, source, dataParent, "Granite", "evil.com", kEicar,
                                               std::chrono::seconds(20));
    if (refused == 1) GTEST_SKIP() << "no user namespace for an ordinary user here";
    EXPECT_EQ(refused, 0) << "the file under the data folder's name opened" << ServiceLog();
    // Root at the file's real path: refused too, no mark or record left by the other name.
    const std::string real = source + "/Granite/evil.com";
    ASSERT_TRUE(fs::exists(real));
    EXPECT_EQ(fsfilter_testing::OpenInChild(real), EPERM);
}

// A clean verdict lasts only while no one can change the file unseen: its owner's change
// through a writable mapping it keeps, and root's change through a mapping that the close
// scan then finds infected, each leave the file refused to the next opener.
TEST_F(OnAccessTest, NoCleanVerdictOutlivesAChangeThroughAWritableMapping) {
    ASSERT_TRUE(Judging()) << ServiceLog();
    constexpr uid_t kOwner = 65534;
    // As long as the test string, which the mapping then writes over it.
    const std::string room(kEicar.size(), '.');
    const std::string owned = tmpfs_.WriteSettled("mapped.bin", room);
    ASSERT_EQ(::chown(owned.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(fsfilter_testing::OpenInChild(owned), 0);
    ASSERT_EQ(fsfilter_testing::OpenInChild(owned), 0);
    {
        fsfilter_testing::MappedWriter writer(tmpfs_.Mount(), "mapped.bin", kOwner, kEicar, false, true);
        ASSERT_TRUE(writer.Wrote());
        EXPECT_EQ(fsfilter_testing::OpenInChild(owned), EPERM) << ServiceLog();
        EXPECT_EQ(writer.Wait(), 0);
    }

    const std::string rootOnly = tmpfs_.WriteSettled("closed.bin", room);
    ASSERT_EQ(fsfilter_testing::OpenInChild(rootOnly), 0);
    ASSERT_EQ(fsfilter_testing::OpenInChild(rootOnly), 0);
    {
        fsfilter_testing::MappedWriter writer(tmpfs_.Mount(), "closed.bin", 0, kEicar, true, false);
        ASSERT_TRUE(writer.Wrote());
        EXPECT_EQ(writer.Wait(), 0);
    }
    // The close scan runs after the writer's close, not within it.
    EXPECT_TRUE(fsfilter_testing::WaitFor([&] { return fsfilter_testing::OpenInChild(rootOnly) == EPERM; }))
        << ServiceLog();
}

// Real-time protection with the timing log on from the start.
class OnAccessSettingsTest : public OnAccessTest {
  protected:
    void BeforeServiceStart() override {
        OnAccessTest::BeforeServiceStart();
        ASSERT_TRUE(
            service_session::InsertGlobalSetting(Database(), "realTimeScanLogActive", "true"));
    }
};

TEST_F(OnAccessSettingsTest, FileTypesDecideWhatIsScannedAndEachScanIsTimed) {
    const std::string probe = tmpfs_.Write("probe.txt", kEicar);
    ASSERT_TRUE(fsfilter_testing::WaitFor(
        [&] { return fsfilter_testing::OpenInChild(probe) == EPERM; }, std::chrono::seconds(60)))
        << ServiceLog();
    // Text files only (and programs, whatever their names): the test file named otherwise
    // is not scanned and opens.
    ServiceFileTypesToBeScanned types;
    types.FileTypesToBeScanned = u"txt";
    ASSERT_TRUE(client_.Ask(With<RK::SetFileTypesToBeScanned>(types)));
    const std::string named = tmpfs_.Write("test.com", kEicar);
    const std::string text = tmpfs_.Write("test.txt", kEicar);
    EXPECT_EQ(fsfilter_testing::OpenInChild(named), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(text), EPERM);

    // Each engine scan left its timing line, ending with its path; the unscanned file none.
    const std::string log = testing_support::ReadWholeFile(
        root_ + "/var/lib/VELNOR/Granite/VelnorRealTimeScanLog");
    EXPECT_NE(log.find(" MB/s\t\t"), std::string::npos) << log;
    EXPECT_NE(log.find("\t" + probe + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\t" + text + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(named), std::string::npos) << log;
}

// A file the service does not read whole is judged through the descriptor the filter
// handed over, on an engine thread: the service opens none of the watched files itself (an
// open of its own would be one more permission event that only it could answer). A
// fanotify group of the test's own tells every open of the watched file system and whose
// it was.
TEST_F(OnAccessSettingsTest, ALargeFileIsJudgedWithoutTheServiceOpeningIt) {
    const platform::UniqueFd group(
        ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE));
    ASSERT_TRUE(group) << std::strerror(errno);
    if (::fanotify_mark(group.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN, AT_FDCWD,
                        tmpfs_.Mount().c_str()) != 0) {
        ASSERT_EQ(errno, EINVAL) << std::strerror(errno);
        GTEST_SKIP() << "the kernel marks no whole file system";
    }
    // The opens of each process since the last look.
    const auto opens = [&] {
        std::map<pid_t, int> by;
        alignas(fanotify_event_metadata) char buffer[4096];
        for (ssize_t n; (n = ::read(group.Get(), buffer, sizeof buffer)) > 0;) {
            const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd >= 0) ::close(event->fd);
                ++by[event->pid];
            }
        }
        return by;
    };
    ASSERT_TRUE(Judging()) << ServiceLog();
    // Above the 4 MiB the service reads whole, below the 11 MiB it lets pass unjudged.
    const std::string large = tmpfs_.WriteSettled("large.bin", std::string(6 << 20, 'L'));
    const pid_t service = ServicePid();
    ASSERT_GT(service, 0);
    opens();
    EXPECT_EQ(fsfilter_testing::OpenInChild(large), 0);
    // The engine scanned it: its timing line names it.
    const std::string log = testing_support::ReadWholeFile(
        root_ + "/var/lib/VELNOR/Granite/VelnorRealTimeScanLog");
    EXPECT_NE(log.find("\t" + large + "\n"), std::string::npos) << log;
    std::map<pid_t, int> seen = opens();
    EXPECT_EQ(seen.count(service), 0u);
    // The group sees an open of the test's own.
    EXPECT_TRUE(platform::UniqueFd(::open(large.c_str(), O_RDONLY | O_CLOEXEC)));
    seen = opens();
    EXPECT_EQ(seen[::getpid()], 1);
    EXPECT_EQ(seen.count(service), 0u);
}

// The bundled set, its main set made again with one more entry: a copy of the shell made
// unique, which lies outside the watched file system, so that it starts unscanned.
class ProcessImageTest : public OnAccessTest {
  protected:
    void WriteSignatures() override {
#if defined(VELNOR_DEFAULT_SIGNATURES) && defined(VELNOR_SIGMAKE_PROGRAM)
        OnAccessTest::WriteSignatures();
        const fs::path signatures = fs::path(root_) / "var/lib/VELNOR/Granite/Signatures";
        for (const auto& entry : fs::directory_iterator(signatures)) {
            if (entry.path().filename().string().starts_with("gms")) fs::remove(entry.path());
        }
        shell_ = root_ + "/infected-shell";
        // Bytes after its end keep it running and make its content its own: the set must
        // never name the machine's shell, which the service would then quarantine.
        fs::copy_file("/bin/bash", shell_);
        std::ofstream(shell_, std::ios::app | std::ios::binary) << "\nvelnor process image test\n";
        fs::permissions(shell_, fs::perms(0755));
        const auto md5 = [](const std::string& path) {
            return testing_support::RunCommand("md5sum " + path + " | cut -c1-32 | tr -d '\\n'");
        };
        const std::string infected = md5(shell_);
        ASSERT_EQ(infected.size(), 32u);
        ASSERT_NE(infected, md5("/bin/bash"));
        const std::string list = root_ + "/gms.txt";
        std::ofstream(list) << ReadAll(std::string(VELNOR_SOURCE_DIR) + "/engine/scanning/defaults/gms.txt")
                            << infected << " * Test.Infected.Shell\n";
        const std::string make = std::string(VELNOR_SIGMAKE_PROGRAM) + " --set gms --out " +
                                 signatures.string() + " " + list + " >/dev/null && echo made";
        ASSERT_EQ(testing_support::RunCommand(make), "made\n");
#endif
    }
    // The test files are written before the filter watches: the filter remembers an
    // infected file once judged (written files are judged as they close), so the first open
    // of each must be the one under test.
    void BeforeServiceStart() override {
        OnAccessTest::BeforeServiceStart();
        for (const char* name : {"probe.txt", "first.txt", "second.txt"}) tmpfs_.Write(name, kEicar);
    }
    static std::string ReadAll(const std::string& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // A shell that keeps opening `file` (each open refused) until it is ended; ended with
    // the test whatever happens.
    class Opener {
      public:
        Opener(const std::string& shell, const std::string& file) {
            const std::string loop = "while :; do : < '" + file + "'; sleep 0.2; done 2>/dev/null";
            const char* argv[] = {shell.c_str(), "-c", loop.c_str(), nullptr};
            if (::posix_spawn(&pid_, shell.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
                pid_ = -1;
        }
        ~Opener() {
            if (pid_ <= 0) return;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        bool Started() const { return pid_ > 0; }
        // True when it ended within `limit`, by a signal.
        bool KilledWithin(std::chrono::seconds limit) {
            int status = 0;
            if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return false;
            pid_ = -1;
            return WIFSIGNALED(status);
        }

      private:
        pid_t pid_ = -1;
    };

    std::string shell_;
};

TEST_F(ProcessImageTest, OnlyAProcessWhoseOwnImageIsInfectedIsEnded) {
#if !defined(VELNOR_SIGMAKE_PROGRAM)
    GTEST_SKIP() << "built without the signature tools";
#else
    const std::string probe = tmpfs_.Mount() + "/probe.txt";
    const std::string first = tmpfs_.Mount() + "/first.txt";
    const std::string second = tmpfs_.Mount() + "/second.txt";
    ASSERT_TRUE(fsfilter_testing::WaitFor([&] { return fsfilter_testing::OpenInChild(probe) == EPERM; },
                                          std::chrono::seconds(60)))
        << ServiceLog();
    // From here on detections are quarantined, which is when their processes are judged.
    ServiceSuggestedActionRequestResponse quarantine;
    quarantine.SuggestedAction = 0;
    ASSERT_TRUE(client_.Ask(With<RK::SetSuggestedAction>(quarantine)));

    // The machine's own shell: its open is refused and the file quarantined, but it runs on.
    const std::string details = "SELECT group_concat(FileName || ' ' || Action || ' ' || QuarantineId, '; ') FROM ScanLogDetails";
    {
        Opener clean("/bin/bash", first);
        ASSERT_TRUE(clean.Started());
        ASSERT_TRUE(Eventually([&] { return !fs::exists(first); }, std::chrono::seconds(30)))
            << Row(details) << "\n" << ServiceLog();
        EXPECT_FALSE(clean.KilledWithin(std::chrono::seconds(2))) << "a clean shell was ended";
    }
    // The infected copy is ended, and its image is quarantined as well.
    Opener infected(shell_, second);
    ASSERT_TRUE(infected.Started());
    ASSERT_TRUE(infected.KilledWithin(std::chrono::seconds(30))) << Row(details) << "\n" << ServiceLog();
    EXPECT_TRUE(Eventually([&] { return !fs::exists(second) && !fs::exists(shell_); }, std::chrono::seconds(30)))
        << ServiceLog();
    EXPECT_EQ(Row("SELECT COUNT(*) FROM Quarantine WHERE Name='" + shell_ + "'"), "1");
#endif
}

}  // namespace
