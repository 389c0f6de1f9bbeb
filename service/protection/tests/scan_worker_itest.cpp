// The scan worker in the real service, run as root through the runner on the bundled
// signature set plus a generated main set: custom, quick and full scans over the service's
// sockets, their events, scan logs and details, pause, resume and stop, and the quarantine
// of what a custom scan detects.
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "support/service_session.h"

namespace {

using namespace service_session;

const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kHarmless = "a harmless file that the generated set names\n";

std::string Slurp(const fs::path& path) { return testing_support::ReadWholeFile(path); }

void Put(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}


// A zip archive whose members are stored uncompressed.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& members) {
    auto crc32 = [](const std::string& data) {
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char byte : data) {
            crc ^= byte;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    auto u16 = [](std::string& out, uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    auto u32 = [&](std::string& out, uint32_t v) {
        u16(out, static_cast<uint16_t>(v & 0xFFFF));
        u16(out, static_cast<uint16_t>(v >> 16));
    };
    std::string body, directory;
    for (const auto& [name, data] : members) {
        const uint32_t offset = static_cast<uint32_t>(body.size());
        const uint32_t crc = crc32(data);
        u32(body, 0x04034b50);
        u16(body, 10);
        u16(body, 0);
        u16(body, 0);
        u16(body, 0);
        u16(body, 0);
        u32(body, crc);
        u32(body, static_cast<uint32_t>(data.size()));
        u32(body, static_cast<uint32_t>(data.size()));
        u16(body, static_cast<uint16_t>(name.size()));
        u16(body, 0);
        body += name + data;
        u32(directory, 0x02014b50);
        u16(directory, 20);
        u16(directory, 10);
        for (int i = 0; i < 4; ++i) u16(directory, 0);
        u32(directory, crc);
        u32(directory, static_cast<uint32_t>(data.size()));
        u32(directory, static_cast<uint32_t>(data.size()));
        u16(directory, static_cast<uint16_t>(name.size()));
        for (int i = 0; i < 4; ++i) u16(directory, 0);
        u32(directory, 0);
        u32(directory, offset);
        directory += name;
    }
    std::string end;
    u32(end, 0x06054b50);
    u16(end, 0);
    u16(end, 0);
    u16(end, static_cast<uint16_t>(members.size()));
    u16(end, static_cast<uint16_t>(members.size()));
    u32(end, static_cast<uint32_t>(directory.size()));
    u32(end, static_cast<uint32_t>(body.size()));
    u16(end, 0);
    return body + directory + end;
}

template <class T>
std::shared_ptr<T> ArgumentOf(const ServiceEvent& event) {
    return event.ArgumentAs<T>();
}

int64_t TaskOf(const ServiceEvent& event) {
    switch (event.Kind) {
        case EK::TaskBegin:
            return ArgumentOf<ServiceTaskBeginEventArgument>(event)->TaskId;
        case EK::TaskEnd:
            return ArgumentOf<ServiceScanTaskEndArgument>(event)->TaskId;
        case EK::FileBegin:
            return ArgumentOf<ServiceFileBeginEventArgument>(event)->TaskId;
        case EK::FileEnd:
            return ArgumentOf<ServiceFileEndEventArgument>(event)->TaskId;
        default:
            return 0;
    }
}

class ScanWorkerTest : public DispatcherTest {
  protected:
    void SetUp() override {
#ifndef VELNOR_DEFAULT_SIGNATURES
        GTEST_SKIP() << "built without the engine object or the bundled signature set";
#else
        if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
        // The signatures go in place before the service starts (it loads them at start).
        char pattern[] = "/tmp/velnor-scanwork-XXXXXX";
        work_ = ::mkdtemp(pattern);
        ::chmod(work_.c_str(), 0755);
        // The scheduler reads its time from this file: the test moves it.
        clock_ = work_ + "/clock";
        SetClock(kClockStart);
        ::setenv("VELNOR_SCHEDULER_CLOCK_FILE", clock_.c_str(), 1);
        DispatcherTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client_.Connect());
        ASSERT_TRUE(SignaturesLoaded(client_));
        ServiceArchiveScanRequestResponse archives;
        archives.IsEnabled = true;
        client_.Ask(With<RK::SetArchiveScan>(archives));
        // The quick and full scans walk the whole machine: what they find there is reported
        // and left alone. The test of the threat actions asks for quarantine itself.
        SuggestAction(2);
#endif
    }
    void SuggestAction(int32_t action) {
        ServiceSuggestedActionRequestResponse suggested;
        suggested.SuggestedAction = action;
        ASSERT_TRUE(client_.Ask(With<RK::SetSuggestedAction>(suggested)));
    }
    // The bundled set with a generated main set in place of its own (its entries and one
    // more), before the service loads it at start.
    void BeforeServiceStart() override {
#ifdef VELNOR_DEFAULT_SIGNATURES
        const fs::path signatures = fs::path(root_) / "var/lib/VELNOR/Granite/Signatures";
        fs::create_directories(signatures);
        for (const auto& entry : fs::directory_iterator(VELNOR_DEFAULT_SIGNATURES)) {
            if (entry.path().extension() == ".cdb" &&
                !entry.path().filename().string().starts_with("gms")) {
                fs::copy_file(entry.path(), signatures / entry.path().filename());
            }
        }
        const fs::path sample = fs::path(work_) / "harmless.sample";
        Put(sample, kHarmless);
        const fs::path list = fs::path(work_) / "gms.txt";
        // The bundled main set's own entries (the detection test file) stay in it.
        Put(list, Slurp(std::string(VELNOR_SOURCE_DIR) + "/engine/scanning/defaults/gms.txt") +
                      testing_support::RunCommand("md5sum " + sample.string() +
                                                  " | cut -c1-32 | tr -d '\\n'") +
                      " * Test.Harmless.Entry\n");
        ASSERT_EQ(Run({VELNOR_SIGMAKE_PROGRAM, "--set", "gms", "--out", signatures.string(),
                       list.string()}),
                  0);
#endif
    }
    void TearDown() override {
        ::unsetenv("VELNOR_SCHEDULER_CLOCK_FILE");
        if (!root_.empty()) DispatcherTest::TearDown();
        if (!work_.empty()) fs::remove_all(work_);
    }

    int64_t Start(RK kind, const std::vector<std::string>& paths = {}) {
        std::shared_ptr<ServiceScanTaskResponse> reply;
        if (kind == RK::ScanFiles) {
            ServiceScanFilesRequest request;
            for (const std::string& path : paths) request.Paths.push_back(platform::FromUtf8(path));
            request.TaskName = u"test scan";
            reply = client_.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(request));
        } else {
            reply = client_.Response<ServiceScanTaskResponse>(Simple(kind));
        }
        EXPECT_TRUE(reply);
        return reply ? reply->TaskId : 0;
    }
    void Manage(RK kind, int64_t id, bool pause = false) {
        ServiceManageScanTaskRequest request;
        request.TaskId = id;
        request.Pause = pause;
        if (kind == RK::PauseResumeScanTask) {
            client_.Ask(With<RK::PauseResumeScanTask>(request));
        } else {
            client_.Ask(With<RK::StopScanTask>(request));
        }
    }
    // The events of a task up to its end (included).
    std::vector<ServiceEvent> UntilEnd(int64_t id, std::chrono::seconds limit) {
        std::vector<ServiceEvent> mine;
        bool ended = false;
        client_.EventsUntil(
            [&](const ServiceEvent& event) {
                if (TaskOf(event) == id) mine.push_back(event);
                ended = event.Kind == EK::TaskEnd && TaskOf(event) == id;
                return ended;
            },
            limit);
        EXPECT_TRUE(ended) << "task " << id << " did not end";
        return mine;
    }
    std::string Row(const std::string& sql) { return QueryText(Database(), sql); }
    void SetClock(int64_t seconds) {
        const std::string next = clock_ + ".next";
        Put(next, std::to_string(seconds) + "\n");
        fs::rename(next, clock_);
    }

    // 2026-01-01 00:00:30 UTC.
    static constexpr int64_t kClockStart = 1767225630;
    Client client_;
    std::string work_;
    std::string clock_;
};

TEST_F(ScanWorkerTest, CustomScanReportsDetectionsLogsAndEndsOnce) {
    const fs::path tree = fs::path(work_) / "tree";
    fs::create_directories(tree / "many");
    Put(tree / "eicar.com", kEicar);
    Put(tree / "harmless.txt", kHarmless);
    Put(tree / "two.zip", StoredZip({{"first.com", kEicar}, {"second.com", kEicar}}));
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0644), 0);
    const fs::path outside = fs::path(work_) / "outside.com";
    Put(outside, kEicar);
    const std::string outsideBefore = Slurp(outside);
    struct stat before {};
    ::stat(outside.c_str(), &before);
    fs::create_symlink(outside, tree / "link.com");
    for (int i = 0; i < 10000; ++i) {
        Put(tree / "many" / ("f" + std::to_string(i)), "small file " + std::to_string(i));
    }

    const auto started = std::chrono::steady_clock::now();
    const int64_t id = Start(RK::ScanFiles, {tree.string()});
    ASSERT_NE(id, 0);
    std::vector<ServiceEvent> events = UntilEnd(id, std::chrono::seconds(600));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().Kind, EK::TaskBegin);

    std::map<std::string, std::string> detections;
    int throttled = 0;
    int ends = 0;
    for (const ServiceEvent& event : events) {
        if (event.Kind == EK::TaskEnd) ++ends;
        if (event.Kind == EK::FileBegin) ++throttled;
        if (event.Kind == EK::FileEnd) {
            auto end = ArgumentOf<ServiceFileEndEventArgument>(event);
            if (end->IsInfected) {
                detections[platform::ToUtf8(end->Path)] = platform::ToUtf8(end->ThreatName);
            } else {
                ++throttled;
            }
        }
    }
    EXPECT_EQ(ends, 1);
    // Each kind of file event at most ten a second (and one more at each edge).
    EXPECT_LE(throttled, 2 * (static_cast<int>(seconds * 10) + 2)) << seconds << " s";

    const std::string zip = (tree / "two.zip").string();
    EXPECT_EQ(detections.size(), 4u);
    EXPECT_TRUE(detections.contains((tree / "eicar.com").string()));
    EXPECT_EQ(detections[(tree / "harmless.txt").string()], "Test.Harmless.Entry");
    EXPECT_TRUE(detections.contains(zip + " -> first.com"));
    EXPECT_TRUE(detections.contains(zip + " -> second.com"));
    EXPECT_FALSE(detections.contains((tree / "link.com").string()));
    EXPECT_FALSE(detections.contains(outside.string()));
    for (const auto& [path, name] : detections) EXPECT_FALSE(name.empty()) << path;

    auto end = ArgumentOf<ServiceScanTaskEndArgument>(events.back());
    const std::string where = " FROM ScanLogs WHERE TaskId = " + std::to_string(id);
    EXPECT_EQ(std::to_string(end->ScannedObjectCount), Row("SELECT ScannedObjectsCount" + where));
    EXPECT_EQ(std::to_string(end->InfectedObjectCount), Row("SELECT InfectedObjectsCount" + where));
    EXPECT_EQ(end->InfectedObjectCount, 4);
    // The tree's regular files: three, the archive, ten thousand.
    EXPECT_EQ(end->ScannedObjectCount, 10003);
    EXPECT_EQ(Row("SELECT TaskName" + where), "test scan");
    EXPECT_EQ(std::to_string(end->StartTime), Row("SELECT StartDate" + where));

    const std::string details = " FROM ScanLogDetails WHERE TaskId = " + std::to_string(id);
    EXPECT_EQ(Row("SELECT COUNT(*)" + details), "4");
    EXPECT_EQ(Row("SELECT COUNT(*)" + details + " AND length(Fingerprint) = 32 AND Size > 0"),
              "4");

    // The link's target was neither scanned nor touched.
    struct stat after {};
    ::stat(outside.c_str(), &after);
    EXPECT_EQ(Slurp(outside), outsideBefore);
    EXPECT_EQ(before.st_atim.tv_sec, after.st_atim.tv_sec);
    EXPECT_EQ(before.st_atim.tv_nsec, after.st_atim.tv_nsec);
}

TEST_F(ScanWorkerTest, CustomScanQuarantinesTheTestFileAndRestoreBringsItBack) {
    const fs::path tree = fs::path(work_) / "quarantined";
    fs::create_directories(tree);
    const fs::path file = tree / "detection-test.txt";
    fs::copy_file(std::string(VELNOR_SOURCE_DIR) + "/engine/scanning/defaults/detection-test.txt",
                  file);
    const std::string bytes = Slurp(file);
    ::chmod(file.c_str(), 0640);
    const timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    SuggestAction(0);

    const int64_t id = Start(RK::ScanFiles, {tree.string()});
    std::string quarantineId;
    for (const ServiceEvent& event : UntilEnd(id, std::chrono::seconds(120))) {
        if (event.Kind != EK::FileEnd) continue;
        auto end = ArgumentOf<ServiceFileEndEventArgument>(event);
        if (end->IsInfected && platform::ToUtf8(end->Path) == file.string()) {
            quarantineId = platform::ToUtf8(end->QuarantineId);
            EXPECT_EQ(end->Action, 0);
        }
    }
    ASSERT_EQ(quarantineId.size(), 36u) << "no detection with a quarantine Id";
    ASSERT_TRUE(Eventually([&] { return !fs::exists(file); }, std::chrono::seconds(30)))
        << "the original was not deleted";

    // One archive named by the Id, listed without a password (headers in the clear), its
    // data encrypted, holding the file's bytes under its path less its folder.
    const fs::path quarantine = fs::path(root_) / "var/lib/VELNOR/Granite/Quarantine";
    const fs::path archive = quarantine / (quarantineId + "kqf.7z");
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(CountEntries(quarantine.string()), 1);
    const std::string listing = testing_support::RunCommand("7z l -slt '" + archive.string() + "' 2>&1");
    EXPECT_NE(listing.find("7zAES"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Path = /detection-test.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Wrong password"), std::string::npos) << listing;
    EXPECT_EQ(testing_support::RunCommand("7z x -so -p'Qorvin-Plendrax@4836' '" + archive.string() +
                                          "' 2>/dev/null"),
              bytes);
    EXPECT_EQ(Row("SELECT Name FROM Quarantine WHERE Id = '" + quarantineId + "'"), file.string());
    EXPECT_EQ(Row("SELECT COUNT(*) FROM Quarantine"), "1");
    EXPECT_EQ(Row("SELECT QuarantineId FROM ScanLogDetails WHERE TaskId = " + std::to_string(id)),
              quarantineId);

    // Restore in place: the same bytes, mode and modification time; archive and row gone,
    // one exclusion added.
    ServiceIdListActionRequest restore;
    restore.Ids = {platform::FromUtf8(quarantineId)};
    ASSERT_TRUE(client_.Ask(With<RK::RestoreQuarantineItems>(restore)));
    EXPECT_EQ(Slurp(file), bytes);
    struct stat restored {};
    ASSERT_EQ(::stat(file.c_str(), &restored), 0);
    EXPECT_EQ(restored.st_mode & 07777, 0640u);
    EXPECT_EQ(restored.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(Row("SELECT COUNT(*) FROM Quarantine"), "0");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM WhiteList WHERE WayOfAdding = 2"), "1");
}

TEST_F(ScanWorkerTest, PauseResumeStopThenOneFullAndOneQuickScan) {
    const fs::path tree = fs::path(work_) / "big";
    fs::create_directories(tree);
    for (int i = 0; i < 3000; ++i) Put(tree / ("f" + std::to_string(i)), std::to_string(i));

    const int64_t id = Start(RK::ScanFiles, {tree.string()});
    Manage(RK::PauseResumeScanTask, id, true);
    Manage(RK::PauseResumeScanTask, id, false);
    Manage(RK::PauseResumeScanTask, id, true);
    // Stopped while paused: it ends once, at once.
    Manage(RK::StopScanTask, id);
    std::vector<ServiceEvent> events = UntilEnd(id, std::chrono::seconds(60));
    std::vector<bool> pauses;
    int ends = 0;
    for (const ServiceEvent& event : events) ends += event.Kind == EK::TaskEnd ? 1 : 0;
    EXPECT_EQ(ends, 1);
    EXPECT_LT(ArgumentOf<ServiceScanTaskEndArgument>(events.back())->ScannedObjectCount, 3000);
    const std::string where = " FROM ScanLogs WHERE TaskId = " + std::to_string(id);
    EXPECT_EQ(Row("SELECT ScannedObjectsCount" + where),
              std::to_string(ArgumentOf<ServiceScanTaskEndArgument>(events.back())
                                 ->ScannedObjectCount));

    // One full scan runs (held paused); a second is refused, a quick scan starts.
    const int64_t full = Start(RK::FullScan);
    Manage(RK::PauseResumeScanTask, full, true);
    const int64_t second = Start(RK::FullScan);
    const int64_t quick = Start(RK::QuickScan);
    std::set<int64_t> begun, ended;
    // The quick scan walks the machine: it is stopped once it has begun, since a task stopped
    // before a worker takes it up ends without ever beginning.
    client_.EventsUntil(
        [&](const ServiceEvent& event) {
            if (event.Kind == EK::TaskBegin) begun.insert(TaskOf(event));
            if (event.Kind == EK::TaskEnd) ended.insert(TaskOf(event));
            return begun.contains(full) && begun.contains(quick);
        },
        std::chrono::seconds(120));
    Manage(RK::StopScanTask, quick);
    Manage(RK::StopScanTask, full);
    client_.EventsUntil(
        [&](const ServiceEvent& event) {
            if (event.Kind == EK::TaskBegin) begun.insert(TaskOf(event));
            if (event.Kind == EK::TaskEnd) ended.insert(TaskOf(event));
            return ended.contains(full) && ended.contains(quick);
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(begun.contains(full));
    EXPECT_TRUE(begun.contains(quick));
    EXPECT_FALSE(begun.contains(second));
    EXPECT_EQ(Row("SELECT COUNT(*) FROM ScanLogs WHERE TaskId = " + std::to_string(second)), "0");
}

TEST_F(ScanWorkerTest, QuickScanFindsAMappedImageAlsoOnceUnlinked) {
    const fs::path image = fs::path(work_) / "libmapped.so";
    Put(image, kEicar + std::string(4096, '\0'), 0755);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(image.c_str(), O_RDONLY);
        void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
        char byte = mapped == MAP_FAILED ? 'n' : 'y';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    auto detected = [&](const std::string& expected) {
        const int64_t id = Start(RK::QuickScan);
        std::set<std::string> paths;
        for (const ServiceEvent& event : UntilEnd(id, std::chrono::seconds(600))) {
            if (event.Kind != EK::FileEnd) continue;
            auto end = ArgumentOf<ServiceFileEndEventArgument>(event);
            if (end->IsInfected) paths.insert(platform::ToUtf8(end->Path));
        }
        for (const std::string& path : paths) {
            if (path.find(expected) != std::string::npos) return true;
        }
        ADD_FAILURE() << "no detection of " << expected;
        return false;
    };
    EXPECT_TRUE(detected(image.string()));
    fs::remove(image);
    EXPECT_TRUE(detected("/proc/" + std::to_string(child) + "/map_files/"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// Set in the environment of the copy of this program that runs as an ordinary user: the
// tree it asks the service to scan.
constexpr const char* kOrdinaryUserTree = "VELNOR_SCANWORK_ORDINARY_USER_TREE";

TEST_F(ScanWorkerTest, AnOrdinaryUserGetsNoVerdictForAFileItCannotRead) {
    const fs::path tree = fs::path(work_) / "mixed";
    fs::create_directories(tree);
    Put(tree / "readable.com", kEicar, 0644);
    Put(tree / "secret.com", kEicar, 0600);
    // The user's side runs in a copy of this program (ScanWorkerOrdinaryUser below): this
    // process has the client's threads, so a forked child must execute at once.
    testing_support::SpawnOptions options;
    options.environment = {{kOrdinaryUserTree, tree.string()}};
    options.uid = 65534;
    options.gid = 65534;
    const testing_support::RunResult user = testing_support::RunToEnd(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ScanWorkerOrdinaryUser.*"}, options);
    EXPECT_EQ(user.status, 0) << user.output;
    EXPECT_NE(user.output.find("[  PASSED  ] 1 test"), std::string::npos) << user.output;
}

// The ordinary user's side of the test above; skipped unless that test runs it.
TEST(ScanWorkerOrdinaryUser, ScansATreeAndGetsVerdictsOnlyForWhatItCanRead) {
    const char* tree = std::getenv(kOrdinaryUserTree);
    if (tree == nullptr) GTEST_SKIP() << "run by ScanWorkerTest.AnOrdinaryUserGetsNoVerdictForAFileItCannotRead";
    Client client;
    ASSERT_TRUE(client.Connect()) << "no session";
    ServiceScanFilesRequest request;
    request.Paths = {platform::FromUtf8(tree)};
    auto reply = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(request));
    ASSERT_TRUE(reply) << "no task";
    std::set<std::string> infected;
    bool ended = false;
    client.EventsUntil(
        [&](const ServiceEvent& event) {
            if (TaskOf(event) != reply->TaskId) return false;
            if (event.Kind == EK::FileEnd) {
                auto end = event.ArgumentAs<ServiceFileEndEventArgument>();
                if (end->IsInfected) infected.insert(platform::ToUtf8(end->Path));
            }
            ended = event.Kind == EK::TaskEnd;
            return ended;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(ended) << "no end";
    EXPECT_EQ(infected, std::set<std::string>{(fs::path(tree) / "readable.com").string()});
}

TEST_F(ScanWorkerTest, AScheduledCustomScanRunsAtItsMinute) {
    const fs::path tree = fs::path(work_) / "scheduled";
    fs::create_directories(tree);
    Put(tree / "eicar.com", kEicar);
    ServiceSetTimerSettingsRequest task;
    task.Type = 1;
    task.ScanType = 3;  // custom
    task.Work = 2;      // daily
    task.TimeOfTask = kClockStart + 30;  // 00:01 UTC
    task.TaskRepeatValue = u"";
    task.CustomScanPaths = {platform::FromUtf8(tree.string())};
    ASSERT_TRUE(client_.Ask(With<RK::SaveScheduledScan>(task)).has_value());

    SetClock(kClockStart + 35);
    int64_t id = 0;
    bool detected = false;
    client_.EventsUntil(
        [&](const ServiceEvent& event) {
            if (event.Kind == EK::TaskBegin && id == 0) {
                auto begin = ArgumentOf<ServiceTaskBeginEventArgument>(event);
                if (begin->Type == 1) id = begin->TaskId;
            }
            if (event.Kind == EK::FileEnd && TaskOf(event) == id &&
                ArgumentOf<ServiceFileEndEventArgument>(event)->IsInfected) {
                detected = true;
            }
            return id != 0 && event.Kind == EK::TaskEnd && TaskOf(event) == id;
        },
        std::chrono::seconds(60));
    EXPECT_NE(id, 0);
    EXPECT_TRUE(detected);
    EXPECT_EQ(Row("SELECT InfectedObjectsCount FROM ScanLogs WHERE TaskId = " + std::to_string(id)),
              "1");
}

}  // namespace
