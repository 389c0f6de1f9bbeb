// The installed service updates its signature set from a fake update server on 127.0.0.1 of
// the service's network namespace (its own authority), with sets, patches and signed
// packages made by the suite's tools: once after start-up and on its schedule without any
// request, through requests over its socket, stopped by a client (also in the download of
// a complete database at start-up), refusing packages not signed for what they are offered
// as; scans that run across the swap, the new set in use
// without a restart, a service killed in the middle of the swap, and opens judged by
// real-time protection across it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ipc/testing/service_session.h"
#include "platform/sevenzip/archive.h"
#include "platform/testing/entry_point.h"
#include "platform/testing/temp_folder.h"
#include "support/private_tmpfs.h"
#include "support/update_fixture.h"

namespace {

using namespace service_session;
using namespace Velnor::Cloud::Testing;
using Velnor::Cloud::PackageKind;

std::string PackagePath(int64_t version) {
    return "/api/Services/V1/" + std::to_string(version) + "/1/4/3?architecture=2&appType=2&lang=en";
}

std::string ListEntry(const std::string& bytes, const std::string& name) {
    return Md5Hex(bytes) + " " + std::to_string(bytes.size()) + " " + name + "\n";
}

constexpr char kSampleC[] = "harmless sample C, listed only by version 12\n";

constexpr char kChainAnswer[] =
    R"({"ApiVersion":535,"DatabaseVersion":12,"IsConsecutiveUpdate":true,"DatabaseDate":1700000000,)"
    R"("ProgramDate":1600000000,"DatabaseVersions":[11,12]})";
// What the server answers while it holds nothing newer than the installed set.
constexpr char kNoUpdate[] = R"({"ApiVersion":535,"DatabaseVersion":10})";
constexpr char kRunEnded[] = "Update run ended";

class ServiceUpdateTest : public DispatcherTest {
  protected:
    void BeforeServiceStart() override {
        const std::string a = ListEntry("harmless sample A for the service update\n", "Test-A");
        const std::string c = ListEntry(kSampleC, "Test-C");
        MakeSet(Sets(10), 10, a);
        MakeSet(Sets(11), 11, a + ListEntry("known good bytes\n", "Test-B"));
        MakeSet(Sets(12), 12, a + c, 12, ListEntry("known good bytes\n", "Good"));
        MakePatch(Sets(10), Sets(11), temp.Join("patches/11"), 10, 11);
        MakePatch(Sets(11), Sets(12), temp.Join("patches/12"), 11, 12);
        MakePackage(temp.Join("patches/11"), temp.Join("packages/11.7z"));
        MakePackage(temp.Join("patches/12"), temp.Join("packages/12.7z"));
        fs::copy(Sets(10), Signatures());
        // The server listens in the service's network namespace, where the service reaches it.
        network_.RunInside([&] { server = std::make_unique<FakeUpdateServer>(authority.server); });
        ASSERT_TRUE(server);
        server->SetAnswer(StartUpAnswer());
        server->SetFile(PackagePath(11), temp.Join("packages/11.7z"));
        server->SetFile(PackagePath(12), temp.Join("packages/12.7z"));
        Setting("updateServers", platform::ToUtf8(server->BaseUrl()));
        Setting("updateCaFile", authority.caFile);
        Setting("publisherKeyFile", TestPublisher().publicKey);
    }
    // The service runs one update at the end of its start-up: each test begins once it ended.
    void SetUp() override {
        DispatcherTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Eventually([&] { return RunsEnded() >= 1; }, std::chrono::minutes(2)))
            << ServiceLog();
    }
    void TearDown() override {
        ::unsetenv("VELNOR_TEST_SWAP_HALT");
        DispatcherTest::TearDown();
    }
    // What the server answers the service's run after start-up.
    virtual std::string StartUpAnswer() const { return kNoUpdate; }
    // The update runs the service has finished so far.
    int RunsEnded() const {
        const std::string log = ServiceLog();
        int runs = 0;
        for (size_t at = log.find(kRunEnded); at != std::string::npos;
             at = log.find(kRunEnded, at + 1))
            ++runs;
        return runs;
    }

    void Setting(const std::string& key, const std::string& value) {
        ASSERT_TRUE(service_session::InsertGlobalSetting(Database(), key, value));
    }

    // True once the server has been asked for the path (within a minute).
    bool AwaitGet(const std::string& path) {
        return Eventually(
            [&] {
                const auto lines = server->RequestLines();
                return std::find(lines.begin(), lines.end(), "GET " + path + " HTTP/1.1") !=
                       lines.end();
            },
            std::chrono::minutes(1));
    }

    std::string Sets(int version) { return temp.Join("sets/" + std::to_string(version)); }
    std::string Signatures() { return root_ + "/var/lib/VELNOR/Granite/Signatures"; }

    int32_t DatabaseVersion(Client& client) {
        auto info = client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
        return info ? info->DatabaseVersion : -1;
    }
    // How an update ended: event 24 naming version, or event 27 (the service's own event 24
    // of start-up names the version it loaded).
    EK UpdateEnd(Client& client, int32_t version) {
        EK end = EK::Event29;
        client.EventsUntil(
            [&](const ServiceEvent& e) {
                auto applied = e.ArgumentAs<ServiceUpdateEventArguments>();
                if (e.Kind == EK::UpdateFailed ||
                    (e.Kind == EK::UpdateApplied && applied && applied->DatabaseVersion == version))
                    end = e.Kind;
                return end != EK::Event29;
            },
            std::chrono::minutes(3));
        return end;
    }

    // A custom scan of paths; its task id (0 when refused).
    int64_t StartScan(Client& client, const std::vector<std::string>& paths) {
        ServiceScanFilesRequest request;
        for (const std::string& path : paths) request.Paths.push_back(platform::FromUtf8(path));
        request.TaskName = u"update test scan";
        auto reply = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(request));
        return reply ? reply->TaskId : 0;
    }
    void PauseScan(Client& client, int64_t id, bool pause) {
        ServiceManageScanTaskRequest request;
        request.TaskId = id;
        request.Pause = pause;
        client.Ask(With<RK::PauseResumeScanTask>(request));
    }
    // The end of one task and the threats its files were reported with.
    struct ScanOutcome {
        std::shared_ptr<ServiceScanTaskEndArgument> end;
        std::set<std::string> threats;
    };
    ScanOutcome ScanToEnd(Client& client, const std::vector<std::string>& paths) {
        ScanOutcome outcome;
        const int64_t id = StartScan(client, paths);
        EXPECT_NE(id, 0);
        client.EventsUntil(
            [&](const ServiceEvent& e) {
                if (auto file = e.ArgumentAs<ServiceFileEndEventArgument>();
                    e.Kind == EK::FileEnd && file && file->TaskId == id && file->IsInfected)
                    outcome.threats.insert(platform::ToUtf8(file->ThreatName));
                auto end = e.ArgumentAs<ServiceScanTaskEndArgument>();
                if (e.Kind == EK::TaskEnd && end && end->TaskId == id) outcome.end = end;
                return outcome.end != nullptr;
            },
            std::chrono::minutes(2));
        return outcome;
    }

    testing_support::TempFolder temp;
    testing_support::LocalAuthority authority{"velnor-service-update"};
    std::unique_ptr<FakeUpdateServer> server;
};

// No update server is set: a check and an update each tell the client that updates are not
// set up, instead of leaving it waiting for an answer that never comes.
class ServiceWithoutUpdateServerTest : public DispatcherTest {};

TEST_F(ServiceWithoutUpdateServerTest, ACheckAndAnUpdateSayThatUpdatesAreNotSetUp) {
    Client client;
    ASSERT_TRUE(client.Connect());
    // The answer is broadcast: the client's events connection must be taken in first.
    ASSERT_TRUE(client.Synchronize());
    for (RK kind : {RK::CheckForUpdates, RK::ApplyUpdatesNow}) {
        ASSERT_TRUE(client.Ask(Simple(kind)).has_value());
        bool told = false;
        client.EventsUntil([&](const ServiceEvent& e) { return told = e.Kind == EK::UpdatesNotSetUp; });
        EXPECT_TRUE(told) << static_cast<int>(kind) << "\n" << ServiceLog();
    }
}

// The system information follows the update as soon as its end is told (the version of
// the set loaded), and the stored database date follows another writer's change of it.
TEST_F(ServiceUpdateTest, APatchChainThroughRequestThreeRaisesTheDatabaseVersion) {
    server->SetAnswer(kChainAnswer);
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(Eventually([&] { return DatabaseVersion(client) == 10; }, std::chrono::seconds(60)));
    const auto date = [&] {
        auto info = client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
        return info ? info->DatabaseDate : -1;
    };
    const auto stored = [&] { return QueryText(Database(), "SELECT DatabaseDate FROM SystemInfo"); };
    EXPECT_EQ(std::to_string(date()), stored());
    ASSERT_TRUE(ExecuteSql(Database(), "UPDATE SystemInfo SET DatabaseDate=1"));
    EXPECT_TRUE(Eventually([&] { return date() == 1; }, std::chrono::seconds(10)));
    ASSERT_TRUE(client.Ask(Simple(RK::ApplyUpdatesNow)).has_value());
    EXPECT_EQ(UpdateEnd(client, 12), EK::UpdateApplied) << ServiceLog();
    EXPECT_EQ(DatabaseVersion(client), 12);
    EXPECT_EQ(std::to_string(date()), stored());
    EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(12)));
    for (const char* name : {"Staged", "Previous", "swap.journal", "VelnorUpdate.7z"})
        EXPECT_FALSE(fs::exists(root_ + "/var/lib/VELNOR/Granite/Updates/" + name)) << name;
}

// Real-time protection across the update: the file filter watches a memory file system of
// the test's own (private mount namespace) holding a sample that only the new set lists,
// and many copies of one that every set lists.
class ServiceUpdateOnAccessTest : public ServiceUpdateTest {
  protected:
    static constexpr int kCopies = 400;
    void SetUp() override {
        if (!tmpfs_.Failure().empty()) GTEST_SKIP() << tmpfs_.Failure();
        ServiceUpdateTest::SetUp();
    }
    void BeforeServiceStart() override {
        ServiceUpdateTest::BeforeServiceStart();
        const fs::path key =
            fs::path(root_) / "run/velnor/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt";
        fs::create_directories(key);
        std::ofstream(key / "WatchedMounts") << tmpfs_.Mount() << "\n";
        sampleC_ = tmpfs_.Write("c.bin", kSampleC);
        for (int i = 0; i < kCopies; ++i)
            copies_.push_back(tmpfs_.Write("a/" + std::to_string(i), "harmless sample A for the service update\n"));
    }

    fsfilter_testing::PrivateTmpfs tmpfs_;
    std::string sampleC_;
    std::vector<std::string> copies_;
};

TEST_F(ServiceUpdateOnAccessTest, NoOpenOfAListedFileSucceedsAcrossTheUpdateAndTheNewSetJudgesAtOnce) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(Eventually([&] { return DatabaseVersion(client) == 10; }, std::chrono::seconds(60)));
    ASSERT_TRUE(fsfilter_testing::WaitFor(
        [&] { return fsfilter_testing::OpenInChild(copies_[0]) == EPERM; }, std::chrono::seconds(60)))
        << ServiceLog();
    // Clean under the old set, and known to the filter as such.
    EXPECT_EQ(fsfilter_testing::OpenInChild(sampleC_), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(sampleC_), 0);

    // A process opens copy after copy of the listed sample (each never judged, then again
    // once the new set has made the filter forget) while the set is swapped; it stops when
    // the test closes its pipe, and reports each open's outcome on the other.
    int control[2], outcomes[2];
    ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(outcomes, O_CLOEXEC), 0);
    std::vector<const char*> names;
    for (const std::string& copy : copies_) names.push_back(copy.c_str());
    const pid_t opener = ::fork();
    if (opener == 0) {
        ::close(control[1]);
        ::close(outcomes[0]);
        ::fcntl(control[0], F_SETFL, O_NONBLOCK);
        for (size_t i = 0;; i = (i + 1) % names.size()) {
            char byte;
            if (::read(control[0], &byte, 1) == 0) ::_exit(0);
            const int fd = ::open(names[i], O_RDONLY | O_CLOEXEC);
            // A copy refused before may be quarantined by now: gone is no successful open.
            const char outcome = fd >= 0 ? 'O' : errno == EPERM ? 'D' : errno == ENOENT ? 'G' : 'X';
            if (fd >= 0) ::close(fd);
            if (::write(outcomes[1], &outcome, 1) != 1) ::_exit(1);
        }
    }
    ASSERT_GT(opener, 0);
    ::close(control[0]);
    ::close(outcomes[1]);
    std::mutex seenLock;
    std::string seen;
    const auto count = [&] {
        std::lock_guard hold(seenLock);
        return seen.size();
    };
    std::thread collector([&] {
        char buffer[256];
        for (ssize_t got; (got = ::read(outcomes[0], buffer, sizeof buffer)) > 0;) {
            std::lock_guard hold(seenLock);
            seen.append(buffer, size_t(got));
        }
    });
    server->SetAnswer(kChainAnswer);
    ASSERT_TRUE(client.Ask(Simple(RK::ApplyUpdatesNow)).has_value());
    EXPECT_EQ(UpdateEnd(client, 12), EK::UpdateApplied) << ServiceLog();
    // What the new set listed is refused at once, though the old one had it marked clean.
    EXPECT_EQ(fsfilter_testing::OpenInChild(sampleC_), EPERM);
    const size_t atUpdate = count();
    const bool more = Eventually([&] { return count() > atUpdate + 20; }, std::chrono::seconds(60));
    ::close(control[1]);
    ::waitpid(opener, nullptr, 0);
    collector.join();
    ::close(outcomes[0]);
    EXPECT_TRUE(more);
    EXPECT_EQ(seen.find_first_not_of("DG"), std::string::npos) << seen;
    EXPECT_NE(seen.find('D'), std::string::npos) << seen;
}

// The cloud's verdicts kept on disk: one infected hash verdict written before the service
// starts, in the table file's layout (docs/verdict-cache-files.md).
class ServiceUpdateClearTest : public ServiceUpdateTest {
  protected:
    void BeforeServiceStart() override {
        ServiceUpdateTest::BeforeServiceStart();
        std::string file("VLNSCDB\x01", 8);
        const uint8_t guid[16] = {0xe0, 0xf7, 0x1d, 0x23, 0xcf, 0x5b, 0xb9, 0x4f,
                                  0x80, 0x8e, 0x66, 0xf6, 0x7e, 0x8b, 0x0f, 0x51};
        file.append(reinterpret_cast<const char*>(guid), sizeof guid);
        file.push_back(32);                              // key size
        file.append(std::string("\x01\0\0\0", 4));   // one record slot
        file.append(std::string(4, '\0'));              // no free slot
        file.push_back(4);                               // infected
        file.append(std::string("\xff\xff\xff\xff", 4));  // changed a second ago
        file.append(std::string(32, 'A'));               // its key
        file.append(std::string(4, '\0'));              // in slot 0
        fs::create_directories(fs::path(HashVerdicts()).parent_path());
        std::ofstream(HashVerdicts(), std::ios::binary) << file;
    }
    std::string HashVerdicts() const {
        return root_ + "/var/lib/VELNOR/Granite/Cache/231df7e0-5bcf-4fb9-808e-66f67e8b0f51.vxc";
    }
    // The verdicts the table file holds: its record slots less its free ones.
    int64_t StoredVerdicts() const {
        std::ifstream in(HashVerdicts(), std::ios::binary);
        std::string header(33, '\0');
        if (!in.read(header.data(), 33)) return -1;
        const auto word = [&](size_t at) {
            return int64_t(uint8_t(header[at])) | int64_t(uint8_t(header[at + 1])) << 8 |
                   int64_t(uint8_t(header[at + 2])) << 16 | int64_t(uint8_t(header[at + 3])) << 24;
        };
        return word(25) - word(29);
    }
};

TEST_F(ServiceUpdateClearTest, AnUpdateThatAsksForItForgetsTheCloudsVerdicts) {
    ASSERT_EQ(StoredVerdicts(), 1);
    std::string answer = kChainAnswer;
    answer.insert(1, R"("ClearCSNCache":true,)");
    server->SetAnswer(answer);
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(Eventually([&] { return DatabaseVersion(client) == 10; }, std::chrono::seconds(60)));
    ASSERT_TRUE(client.Ask(Simple(RK::ApplyUpdatesNow)).has_value());
    EXPECT_EQ(UpdateEnd(client, 12), EK::UpdateApplied) << ServiceLog();
    EXPECT_TRUE(Eventually([&] { return StoredVerdicts() == 0; }, std::chrono::seconds(30)))
        << StoredVerdicts() << "\n" << ServiceLog();
}

TEST_F(ServiceUpdateTest, ACorruptDiffFailsAndLeavesTheSignatureFolderAsItWas) {
    MakeCorruptPatchPackage(temp.Join("patches/12"), temp.Join("corrupt/12"),
                            temp.Join("packages/corrupt-12.7z"));
    server->SetAnswer(kChainAnswer);
    server->SetFile(PackagePath(12), temp.Join("packages/corrupt-12.7z"));

    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(Eventually([&] { return DatabaseVersion(client) == 10; }, std::chrono::seconds(60)));
    const auto before = Snapshot(Signatures());
    // A check first (54), then the apply (3).
    ASSERT_TRUE(client.Ask(Simple(RK::CheckForUpdates)).has_value());
    ASSERT_TRUE(client.Ask(Simple(RK::ApplyUpdatesNow)).has_value());
    EXPECT_EQ(UpdateEnd(client, 12), EK::UpdateFailed) << ServiceLog();
    EXPECT_EQ(Snapshot(Signatures()), before);
    EXPECT_EQ(DatabaseVersion(client), 10);  // and the service still answers
}

TEST_F(ServiceUpdateTest, ScansAcrossTheSwapAllEndAndTheNewSetDetectsWithoutARestart) {
    // Two scans are paused before the update and resumed once it is in: they began on the
    // old set and end on the new one. Two others scan a tree large enough to be still at
    // work while the set is swapped and the engine replaced (an update takes a few
    // seconds here, such a scan several times that).
    constexpr int kSmall = 1500, kLarge = 6000;
    for (int i = 0; i < kLarge; ++i) {
        const std::string bytes = "small file " + std::to_string(i) + "\n";
        if (i < kSmall) temp.WriteFile("small/f" + std::to_string(i), bytes);
        temp.WriteFile("large/f" + std::to_string(i), bytes);
    }
    const std::string sample = temp.WriteFile("sample/c.bin", kSampleC);
    server->SetAnswer(kChainAnswer);

    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(Eventually([&] { return DatabaseVersion(client) == 10; }, std::chrono::seconds(60)));
    ScanOutcome before = ScanToEnd(client, {sample});
    ASSERT_TRUE(before.end);
    EXPECT_EQ(before.end->InfectedObjectCount, 0);

    std::map<int64_t, int> files;  // task -> the files of its tree
    std::vector<int64_t> paused, running;
    for (int i = 0; i < 2; ++i) {
        paused.push_back(StartScan(client, {temp.Join("small")}));
        ASSERT_NE(paused.back(), 0);
        PauseScan(client, paused.back(), true);
        files[paused.back()] = kSmall;
        running.push_back(StartScan(client, {temp.Join("large")}));
        ASSERT_NE(running.back(), 0);
        files[running.back()] = kLarge;
    }
    ASSERT_TRUE(client.Ask(Simple(RK::ApplyUpdatesNow)).has_value());

    std::map<int64_t, std::vector<ServiceScanTaskEndArgument>> ends;
    std::set<int64_t> pausedInTime, endedAfterUpdate;
    bool applied = false, failed = false;
    auto watch = [&](const ServiceEvent& e) {
        if (auto pause = e.ArgumentAs<ServiceScanTaskPauseEventArguments>();
            e.Kind == EK::ScanTaskPaused && pause && pause->IsPaused && !ends.contains(pause->TaskId))
            pausedInTime.insert(pause->TaskId);
        if (auto end = e.ArgumentAs<ServiceScanTaskEndArgument>(); e.Kind == EK::TaskEnd && end) {
            ends[end->TaskId].push_back(*end);
            if (applied) endedAfterUpdate.insert(end->TaskId);
        }
        auto update = e.ArgumentAs<ServiceUpdateEventArguments>();
        if (e.Kind == EK::UpdateApplied && update && update->DatabaseVersion == 12) applied = true;
        if (e.Kind == EK::UpdateFailed) failed = true;
    };
    client.EventsUntil(
        [&](const ServiceEvent& e) {
            watch(e);
            return applied || failed;
        },
        std::chrono::minutes(3));
    ASSERT_TRUE(applied) << ServiceLog();
    EXPECT_EQ(DatabaseVersion(client), 12);
    for (int64_t id : paused) PauseScan(client, id, false);
    client.EventsUntil(
        [&](const ServiceEvent& e) {
            watch(e);
            return std::all_of(files.begin(), files.end(),
                               [&](const auto& task) { return ends.contains(task.first); });
        },
        std::chrono::minutes(5));

    // Every task ends once, with every file of its tree scanned and none infected.
    for (const auto& [id, count] : files) {
        ASSERT_EQ(ends[id].size(), 1u) << "task " << id;
        EXPECT_EQ(ends[id][0].ScannedObjectCount, count) << "task " << id;
        EXPECT_EQ(ends[id][0].InfectedObjectCount, 0) << "task " << id;
    }
    // A task paused while it ran went on only after the swap; a large one was still at work
    // when the new set came in.
    for (int64_t id : paused) {
        EXPECT_TRUE(pausedInTime.contains(id)) << "task " << id << " ended before its pause";
        EXPECT_TRUE(endedAfterUpdate.contains(id)) << "task " << id;
    }
    EXPECT_TRUE(endedAfterUpdate.contains(running[0]) || endedAfterUpdate.contains(running[1]))
        << "both large scans ended before the update";

    // The same service, without a restart, now knows the new set's entry.
    ScanOutcome after = ScanToEnd(client, {sample});
    ASSERT_TRUE(after.end);
    EXPECT_EQ(after.end->InfectedObjectCount, 1);
    EXPECT_EQ(after.threats, std::set<std::string>{"Test-C"});
}

// The service is killed while its swap is halted before a step; started again, it has one
// whole set of one version: the old one while nothing had moved, the new one once it had.
struct SwapHalt {
    int step;
    int version;
};
void PrintTo(const SwapHalt& halt, std::ostream* out) {
    *out << "halt before step " << halt.step << ", version " << halt.version << " after";
}

class ServiceSwapKillTest : public ServiceUpdateTest, public ::testing::WithParamInterface<SwapHalt> {
  protected:
    void BeforeServiceStart() override {
        ServiceUpdateTest::BeforeServiceStart();
        ::setenv("VELNOR_TEST_SWAP_HALT", std::to_string(GetParam().step).c_str(), 1);
    }
};

TEST_P(ServiceSwapKillTest, ARestartAfterAKillInTheSwapFindsOneWholeSet) {
    const SwapHalt halt = GetParam();
    server->SetAnswer(kChainAnswer);
    {
        Client client;
        ASSERT_TRUE(client.Connect());
        ASSERT_TRUE(
            Eventually([&] { return DatabaseVersion(client) == 10; }, std::chrono::seconds(60)));
        ASSERT_TRUE(client.Ask(Simple(RK::ApplyUpdatesNow)).has_value());
        const std::string line =
            "Signature swap halted before step " + std::to_string(halt.step) + " for a test";
        ASSERT_TRUE(Eventually([&] { return ServiceLog().find(line) != std::string::npos; },
                               std::chrono::minutes(3)))
            << ServiceLog();
        KillService();
    }
    ::unsetenv("VELNOR_TEST_SWAP_HALT");
    // The run after the restart finds nothing newer: the set is the one the recovery left.
    server->SetAnswer(kNoUpdate);
    StartService();

    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(Eventually([&] { return DatabaseVersion(client) > 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(DatabaseVersion(client), halt.version);
    EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(halt.version)));
    for (const char* name : {"Staged", "Previous", "swap.journal"})
        EXPECT_FALSE(fs::exists(root_ + "/var/lib/VELNOR/Granite/Updates/" + name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Halt, ServiceSwapKillTest,
                         ::testing::Values(SwapHalt{2, 10}, SwapHalt{4, 12}),
                         [](const auto& info) {
                             return "BeforeStep" + std::to_string(info.param.step);
                         });

// The service's scheduler reads its clock from a file the test moves (a hook of test builds).
class ServiceScheduleTest : public ServiceUpdateTest {
  protected:
    void BeforeServiceStart() override {
        clock_ = temp.Join("clock");
        SetClock(kClockStart);
        ::setenv("VELNOR_SCHEDULER_CLOCK_FILE", clock_.c_str(), 1);
        ServiceUpdateTest::BeforeServiceStart();
    }
    void TearDown() override {
        ::unsetenv("VELNOR_SCHEDULER_CLOCK_FILE");
        ServiceUpdateTest::TearDown();
    }
    void SetClock(int64_t seconds) {
        WriteText(clock_ + ".next", std::to_string(seconds) + "\n");
        fs::rename(clock_ + ".next", clock_);
    }
    std::vector<ServiceSetTimerSettingsRequest> Tasks(Client& client) {
        auto tasks = client.Response<ServiceTimerDutiesResponse>(Simple(RK::GetScheduledScans));
        return tasks ? tasks->Tasks : std::vector<ServiceSetTimerSettingsRequest>{};
    }
    // The default update task's tick counter; -1 while there is none.
    int32_t UpdateCounter(Client& client) {
        for (const ServiceSetTimerSettingsRequest& task : Tasks(client))
            if (task.TaskName == u"Global Update") return task.RepeatedCount;
        return -1;
    }

    // 2026-01-01 00:00:30 UTC.
    static constexpr int64_t kClockStart = 1767225630;
    std::string clock_;
};

// A server that holds a newer set when the service starts.
class ServiceStartUpdateTest : public ServiceScheduleTest {
  protected:
    std::string StartUpAnswer() const override { return kChainAnswer; }
};

TEST_F(ServiceStartUpdateTest, AFreshInstallUpdatesAfterStartAndEveryUpdatePeriodUnasked) {
    // Set 13, one patch beyond 12, for the scheduled run.
    MakeSet(Sets(13), 13,
            ListEntry("harmless sample A for the service update\n", "Test-A") +
                ListEntry(kSampleC, "Test-C") + ListEntry("only in 13\n", "Test-D"),
            12, ListEntry("known good bytes\n", "Good"));
    MakePatch(Sets(12), Sets(13), temp.Join("patches/13"), 12, 13);
    MakePackage(temp.Join("patches/13"), temp.Join("packages/13.7z"));
    server->SetFile(PackagePath(13), temp.Join("packages/13.7z"));

    Client client;
    ASSERT_TRUE(client.Connect());
    // The installation's default update task: every update period while updates are on.
    const auto tasks = Tasks(client);
    const auto global = std::find_if(tasks.begin(), tasks.end(), [](const auto& task) {
        return task.TaskName == u"Global Update";
    });
    ASSERT_NE(global, tasks.end());
    EXPECT_EQ(global->Type, 2);
    EXPECT_EQ(global->Work, 4);
    EXPECT_EQ(global->TaskRepeatValue, u"60");
    EXPECT_FALSE(global->TaskId.empty());
    EXPECT_EQ(Count("TimerDuty"), "1");

    // The run after start-up brought the newer set in; no request asked for it.
    EXPECT_EQ(DatabaseVersion(client), 12) << ServiceLog();
    EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(12)));
    EXPECT_EQ(RunsEnded(), 1);

    // An update period of one hour: the scheduled run comes on the 61st minute's tick.
    ServiceAutoUpdateFeatures features;
    features.IsAutoUpdateEnable = true;
    features.UpdatePeriod = 1;
    ASSERT_TRUE(client.Ask(With<RK::SetAutoUpdateFeatures>(features)));
    server->SetAnswer(
        R"({"ApiVersion":535,"DatabaseVersion":13,"IsConsecutiveUpdate":true,"DatabaseVersions":[13]})");
    ASSERT_TRUE(client.Synchronize());
    // Each minute's tick counts; the one that finds a full hour counted runs the update and
    // starts the count again.
    int32_t counter = UpdateCounter(client);
    ASSERT_GE(counter, 0);
    int32_t highest = counter;
    bool fired = false;
    for (int minute = 1; minute <= 70 && !fired; ++minute) {
        const int32_t last = counter;
        SetClock(kClockStart + 60 * minute);
        ASSERT_TRUE(Eventually([&] { return (counter = UpdateCounter(client)) != last; },
                               std::chrono::seconds(30)))
            << "minute " << minute;
        fired = counter == 0;
        if (!fired) highest = counter;
        if (!fired) EXPECT_EQ(RunsEnded(), 1) << "an update before its period, minute " << minute;
    }
    ASSERT_TRUE(fired);
    EXPECT_EQ(highest, 60);
    EXPECT_EQ(UpdateEnd(client, 13), EK::UpdateApplied) << ServiceLog();
    EXPECT_EQ(DatabaseVersion(client), 13);
    EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(13)));
    EXPECT_TRUE(Eventually([&] { return RunsEnded() == 2; }, std::chrono::seconds(30)));
}

// The service's zone, west and east of UTC, in its environment.
class ServiceDailyUpdateTest : public ServiceScheduleTest,
                               public ::testing::WithParamInterface<const char*> {
  protected:
    void BeforeServiceStart() override {
        ::setenv("TZ", GetParam(), 1);
        ServiceScheduleTest::BeforeServiceStart();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ServiceScheduleTest::TearDown();
    }
};

TEST_P(ServiceDailyUpdateTest, ADailyUpdateRunsAtItsLocalTime) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_EQ(DatabaseVersion(client), 10);
    server->SetAnswer(kChainAnswer);
    // A daily update at the next minute of the local clock (the instant a client sets).
    ServiceSetTimerSettingsRequest daily;
    daily.Type = 2;
    daily.TaskName = u"Daily signatures";
    daily.Work = 2;
    daily.TimeOfTask = kClockStart + 60;
    ASSERT_TRUE(client.Ask(With<RK::SaveScheduledScan>(daily)).has_value());
    ASSERT_TRUE(client.Synchronize());
    SetClock(kClockStart + 60);
    EXPECT_EQ(UpdateEnd(client, 12), EK::UpdateApplied) << ServiceLog();
    EXPECT_EQ(DatabaseVersion(client), 12);
}

INSTANTIATE_TEST_SUITE_P(Zone, ServiceDailyUpdateTest, ::testing::Values("<-05>5", "<+09>-9"),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "WestOfUtc" : "EastOfUtc");
                         });

// What the database holds of the updates: the SystemInfo row.
std::string StoredUpdateInfo(const std::string& database) {
    return QueryText(database,
                     "SELECT UpdateDate || ' ' || DatabaseDate || ' ' || ProgramDate || ' ' || "
                     "BlackListVersion FROM SystemInfo");
}

TEST_F(ServiceUpdateTest, RequestFiftyThreeEndsASlowedDownloadAndNothingIsApplied) {
    // The first patch trickles: a megabyte at 64 bytes every 100 ms would take half an hour.
    server->SetAnswer(kChainAnswer);
    server->SetReply(PackagePath(11),
                     testing_support::SlowReply("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n"
                                                "Connection: close\r\n\r\n" +
                                                    std::string(1048576, 'x'),
                                                64, std::chrono::milliseconds(100)));
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_EQ(DatabaseVersion(client), 10);
    const auto before = Snapshot(Signatures());
    const std::string stored = StoredUpdateInfo(Database());
    ASSERT_TRUE(client.Synchronize());
    ASSERT_TRUE(client.Ask(Simple(RK::ApplyUpdatesNow)).has_value());
    ASSERT_TRUE(AwaitGet(PackagePath(11)));
    ASSERT_TRUE(client.Ask(Simple(RK::StopUpdateDownload)).has_value());

    std::vector<EK> kinds;
    client.EventsUntil(
        [&](const ServiceEvent& e) {
            if (e.Kind == EK::UpdateApplied || e.Kind == EK::UpdateFailed) kinds.push_back(e.Kind);
            return e.Kind == EK::UpdateFailed;
        },
        std::chrono::minutes(1));
    EXPECT_EQ(kinds, std::vector<EK>{EK::UpdateFailed}) << ServiceLog();
    EXPECT_TRUE(Eventually([&] { return RunsEnded() == 2; }, std::chrono::seconds(30)));
    EXPECT_NE(ServiceLog().find("Update download stopped at a client's request"), std::string::npos);
    EXPECT_EQ(Snapshot(Signatures()), before);
    EXPECT_EQ(DatabaseVersion(client), 10);
    EXPECT_EQ(StoredUpdateInfo(Database()), stored);
    // The second patch was never asked for.
    for (const std::string& line : server->RequestLines())
        EXPECT_EQ(line.find(PackagePath(12)), std::string::npos);
}

// Runs in a copy of this program as uid 65534: stopping the machine's update is not an
// ordinary user's to ask.
ENTRY_POINT(UpdateOtherUser, AsksToStopTheDownload) {
    const char* root = std::getenv(kOtherUserRoot);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(::getuid(), 0u);
    ::setenv("VELNOR_ROOT", root, 1);
    Client client(false);
    ASSERT_TRUE(client.Connect());
    const std::optional<SerializedObject> reply = client.Ask(Simple(RK::StopUpdateDownload));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->Empty());
}

TEST_F(ServiceUpdateTest, AnOrdinaryUsersRequestFiftyThreeLeavesRootsUpdateToComplete) {
    // The first patch comes in a hundred pieces 100 ms apart: the user asks meanwhile.
    server->SetAnswer(kChainAnswer);
    const std::string package = ReadText(temp.Join("packages/11.7z"));
    server->SetReply(PackagePath(11),
                     testing_support::SlowReply("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                    std::to_string(package.size()) +
                                                    "\r\nConnection: close\r\n\r\n" + package,
                                                std::max<size_t>(1, package.size() / 100),
                                                std::chrono::milliseconds(100)));
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_EQ(DatabaseVersion(client), 10);
    ASSERT_TRUE(client.Synchronize());
    ASSERT_TRUE(client.Ask(Simple(RK::ApplyUpdatesNow)).has_value());
    ASSERT_TRUE(AwaitGet(PackagePath(11)));

    testing_support::SpawnOptions options;
    options.environment = {{kOtherUserRoot, root_}};
    options.uid = 65534;
    options.gid = 65534;
    EXPECT_EQ(testing_support::Spawn(
                  testing_support::EntryPointCommand("UpdateOtherUser.*", options), options)
                  .Wait(),
              0);
    EXPECT_EQ(UpdateEnd(client, 12), EK::UpdateApplied) << ServiceLog();
    EXPECT_EQ(DatabaseVersion(client), 12);
    // The user's stop was refused while the download went on.
    const std::string log = ServiceLog();
    const size_t refused = log.find("Request 53 refused: uid 65534 is not an administrator");
    ASSERT_NE(refused, std::string::npos) << log;
    EXPECT_LT(refused, log.find("Update run ended: the update is in place")) << log;
    EXPECT_EQ(log.find("Update download stopped at a client's request"), std::string::npos);
}

// A service that starts without a signature set, from a server that demands a complete
// database whose download trickles: start-up waits in that download.
class ServiceStartDownloadTest : public ServiceUpdateTest {
  protected:
    static constexpr char kDownload[] = "/api/Services/V3/full/Download";
    std::string StartUpAnswer() const override {
        return R"({"DatabaseVersion":12,"GetFullDatabase":true,"AttachmentId":"full"})";
    }
    void BeforeServiceStart() override {
        ServiceUpdateTest::BeforeServiceStart();
        fs::remove_all(Signatures());
        // A megabyte at 64 bytes every 100 ms would take half an hour.
        server->SetReply(kDownload, testing_support::SlowReply(
                                        "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n"
                                        "Connection: close\r\n\r\n" +
                                            std::string(1048576, 'x'),
                                        64, std::chrono::milliseconds(100)));
    }
    // Nothing is waited for before the test stops the download: the file filters start
    // once start-up is over, and the test waits for them then.
    void SetUp() override { DispatcherTest::SetUp(); }
    bool ServiceStarts() const override { return false; }
};

TEST_F(ServiceStartDownloadTest, RequestFiftyThreeEndsTheStartUpDownloadOfACompleteDatabase) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Synchronize());
    ASSERT_TRUE(AwaitGet(kDownload)) << ServiceLog();
    // Were the service to ask again, nothing more would be there to fetch.
    server->SetAnswer(kNoUpdate);
    ASSERT_TRUE(client.Ask(Simple(RK::StopUpdateDownload)).has_value());

    bool failed = false;
    client.EventsUntil([&](const ServiceEvent& e) { return failed = e.Kind == EK::UpdateFailed; },
                       std::chrono::minutes(1));
    EXPECT_TRUE(failed) << ServiceLog();
    // Start-up goes on without a set, at once; nothing of the download was kept.
    EXPECT_TRUE(Eventually(
        [&] { return ServiceLog().find("Service start end") != std::string::npos; },
        std::chrono::minutes(1)))
        << ServiceLog();
    // The stopped run said it failed and nothing else: no "no update" after it.
    ASSERT_TRUE(client.Ask(Simple(RK::BroadcastEvent29)).has_value());
    for (const ServiceEvent& event : client.EventsUntilKind(EK::Event29))
        EXPECT_NE(event.Kind, EK::NoUpdate) << ServiceLog();
    WaitForDaemons();
    EXPECT_NE(ServiceLog().find("Update download stopped at a client's request"),
              std::string::npos)
        << ServiceLog();
    // The administrator's stop holds: the service makes no run of its own after start-up
    // (a check without a set would ask the server again a minute later).
    EXPECT_TRUE(Eventually(
        [&] {
            return ServiceLog().find("No update run after start-up: a client stopped the update "
                                     "download") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << ServiceLog();
    EXPECT_EQ(RunsEnded(), 0);
    const auto lines = server->RequestLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "POST /api/Services/V4/CheckFullDatabaseUpdate HTTP/1.1"),
              1);
    EXPECT_EQ(DatabaseVersion(client), 0);
    EXPECT_EQ(CountEntries(Signatures()), 0);
}

// Packages the service must refuse, then one it takes: each as the server offers it.
TEST_F(ServiceUpdateTest, OnlyPackagesSignedForWhatTheyAreOfferedAsAreTaken) {
    const Publisher stranger = MakePublisher(temp.Join("keys"), "stranger");
    const std::string single = temp.Join("single/12");
    fs::create_directories(single);
    fs::copy(Sets(12), single);
    // A complete database the publisher signed once, older than the installed set: a
    // replaying server's offer.
    const std::string older = temp.Join("full/9");
    MakeSet(Sets(9), 9, ListEntry("harmless sample A for the service update\n", "Test-A"));
    fs::create_directories(older);
    fs::copy(Sets(9), older);
    // A program package whose updater leaves a mark when it runs.
    const auto program = [&](const std::string& name) {
        const std::string folder = temp.Join(name + "/536");
        WriteText(folder + "/Velnor.DummyUpdater",
                  "#!/bin/sh\necho ran > '" + temp.Join(name + ".ran") + "'\n");
        return folder;
    };
    const std::string programAnswer = R"({"ApiVersion":536,"DatabaseVersion":10})";
    const std::string singleAnswer = R"({"ApiVersion":535,"DatabaseVersion":12})";
    const std::string programPath =
        "/api/Services/V1/536/2/4/3?architecture=2&appType=2&lang=en";
    const struct {
        const char* name;
        std::string folder, answer, path;
        Signing signing;
        bool changeAByte;
        bool taken;
    } cases[] = {
        {"older-build", program("older-build"), programAnswer, programPath,
         {&TestPublisher(), PackageKind::Program, 534}, false, false},
        {"another-build", program("another-build"), programAnswer, programPath,
         {&TestPublisher(), PackageKind::Program, 537}, false, false},
        {"unsigned-database", single, singleAnswer, PackagePath(12), {nullptr}, false, false},
        {"database-of-another-key", single, singleAnswer, PackagePath(12), {&stranger}, false,
         false},
        {"database-with-a-byte-changed", single, singleAnswer, PackagePath(12), {}, true, false},
        {"older-complete-database", older,
         R"({"DatabaseVersion":9,"GetFullDatabase":true,"AttachmentId":"old"})",
         "/api/Services/V3/old/Download", {}, false, false},
        {"program", program("program"), programAnswer, programPath,
         {&TestPublisher(), PackageKind::Program}, false, true},
        {"database", single, singleAnswer, PackagePath(12), {}, false, true},
    };
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_EQ(DatabaseVersion(client), 10);
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        const std::string archive = temp.Join("packages/" + std::string(one.name) + ".7z");
        SignFolder(one.folder, one.signing);
        const std::string part = one.folder + "/gms0000.cdb";
        const std::string original = one.changeAByte ? ReadText(part) : std::string();
        if (one.changeAByte) {
            std::string changed = original;
            changed[changed.size() / 2] ^= 0x01;
            WriteText(part, changed);
        }
        ASSERT_TRUE(SevenZipArchive::Compress(platform::FromUtf8(one.folder),
                                              platform::FromUtf8(archive)));
        if (one.changeAByte) WriteText(part, original);
        server->SetAnswer(one.answer);
        server->SetFile(one.path, archive);
        const auto before = Snapshot(Signatures());
        const bool isProgram = one.path == programPath;
        ASSERT_TRUE(client.Synchronize());
        ASSERT_TRUE(client.Ask(Simple(RK::ApplyUpdatesNow)).has_value());
        EK end = EK::Event29;
        client.EventsUntil(
            [&](const ServiceEvent& e) {
                auto applied = e.ArgumentAs<ServiceUpdateEventArguments>();
                if (e.Kind == EK::UpdateFailed ||
                    (e.Kind == EK::UpdateApplied && applied &&
                     (isProgram ? applied->ProgramVersion == 536 : applied->DatabaseVersion == 12)))
                    end = e.Kind;
                return end != EK::Event29;
            },
            std::chrono::minutes(2));
        EXPECT_EQ(end, one.taken ? EK::UpdateApplied : EK::UpdateFailed) << ServiceLog();
        if (isProgram) {
            const std::string mark = temp.Join(std::string(one.name) + ".ran");
            if (one.taken) {
                EXPECT_TRUE(Eventually([&] { return fs::exists(mark); }, std::chrono::seconds(30)));
            } else {
                EXPECT_FALSE(fs::exists(mark));
            }
        }
        if (!one.taken || isProgram) EXPECT_EQ(Snapshot(Signatures()), before);
        EXPECT_EQ(DatabaseVersion(client), one.taken && !isProgram ? 12 : 10);
        if (!one.taken) {
            EXPECT_NE(ServiceLog().find("Update package refused"), std::string::npos);
        }
    }
    // The older set was refused for its version, not for its signature.
    EXPECT_NE(ServiceLog().find("Update package refused: the complete database of version 9 "
                                "is not newer than version 10"),
              std::string::npos);
    EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(12)));
}

}  // namespace
