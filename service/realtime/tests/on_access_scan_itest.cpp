// The on-access decision over the real engine on the bundled signature set, a real scan
// cache and a real database: verdicts from the cache of the current set, new scans for
// another set, the wait for a file another request scans, exclusions and the service's own
// data let through unremembered, an open's name read only where a rule may name the file
// or a detection is reported, detections recorded under the real-time scan log, and the
// cloud: verdicts it gave before, and suspicious files that wait for its answer from a fake
// cloud service on 127.0.0.1 (its own authority).
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/event_values.h"
#include "platform/testing/digests.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_certificates.h"
#include "platform/testing/test_http_server.h"
#include "platform/testing/wait_until.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/on_access_decide.h"
#include "support/private_tmpfs.h"
#include "support/scan_cloud_support.h"
#include "velnor/database/init_database.h"
#include "velnor/judging/exclusions.h"
#include "velnor/judging/file_tests.h"
#include "velnor/realtime/on_access_scan.h"
#include "velnor/realtime/real_time_cloud.h"
#include "velnor/reports/timing_logs.h"
#include "velnor/threats/running_processes.h"

using Velnor::Seams::EventSink;
using Velnor::Seams::ServiceSite;

namespace {

using namespace Velnor::Realtime;
namespace fs = std::filesystem;

using scan_cloud_testing::kHashPath;
using scan_cloud_testing::kTestFile;
using scan_cloud_testing::SuspiciousImage;

// The paths of the file-end events sent, each with the owner whose clients it is for
// (nullopt: every client), and those sent to another user alone.
class FileEndEvents final : public EventSink {
  public:
    struct ToOther {
        uid_t user, owner;
        ServiceFileEndEventArgument end;
    };
    void Broadcast(const SerializedObject& message) override { Record(std::nullopt, message); }
    void BroadcastAbout(uid_t owner, const SerializedObject& message) override {
        Record(owner, message);
    }
    void BroadcastToOtherUser(uid_t user, uid_t owner, const SerializedObject& message) override {
        auto end = FileEndOf(message);
        if (!end) return;
        std::lock_guard hold(lock_);
        others_.push_back({user, owner, *end});
    }
    std::vector<std::pair<std::optional<uid_t>, std::u16string>> Sent() {
        std::lock_guard hold(lock_);
        return sent_;
    }
    std::vector<ToOther> SentToOthers() {
        std::lock_guard hold(lock_);
        return others_;
    }

  private:
    static std::optional<ServiceFileEndEventArgument> FileEndOf(const SerializedObject& message) {
        ServiceEvent event;
        BinaryReader reader(message);
        event.Deserialize(reader);
        auto end = event.ArgumentAs<ServiceFileEndEventArgument>();
        if (event.Kind != ServiceEventKind::FileEnd || !end) return std::nullopt;
        return *end;
    }
    void Record(std::optional<uid_t> owner, const SerializedObject& message) {
        auto end = FileEndOf(message);
        if (!end) return;
        std::lock_guard hold(lock_);
        sent_.emplace_back(owner, end->Path);
    }
    std::mutex lock_;
    std::vector<std::pair<std::optional<uid_t>, std::u16string>> sent_;
    std::vector<ToOther> others_;
};


class OnAccessScanTest : public scan_cloud_testing::EngineAndCachesTest {
  protected:
    OnAccessScanTest() : EngineAndCachesTest("velnor-rtcloud") {}

    void SetUp() override {
        EngineAndCachesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ServiceSite site{database_, paths_, events_, engine_testing::TestEngineLibrary(), {}, {}};

        RealTimeCloudOptions cloud;
        cloud.settings = [this] { return CloudSettings(1 << 20); };
        cloud.detection = [this](const Velnor::Cloud::CloudDetection& detection) {
            {
                std::lock_guard hold(cloudLock_);
                ++cloudDetections_;
                lastDetection_ = detection;
            }
            scanner_->ReportCloudDetection(detection);
        };
        cloud_ = std::make_unique<RealTimeCloud>(site, hashVerdicts_, std::move(cloud));

        Velnor::Judging::FileJudgeOptions judging;
        judging.engine = [this] {
            ++engineAsked_;
            return engine_;
        };
        judging.databaseVersion = [this] { return version_.load(); };
        exclusions_->Replace({{platform::FromUtf8(dir_.Join("excluded") + "/"), 0, u""}});
        judging.exclusions = exclusions_;
        judging.scanOptions = [this] {
            Velnor::Judging::ScanOptions settings;
            settings.suggestedAction = 2;
            settings.maxFileSizeKb = maxFileSizeKb_.load();
            settings.fileTypes = fileTypes_;
            return settings;
        };
        judging.timing = timing_;
        judging.beingScannedWait = std::chrono::milliseconds(3);
        judging.scanCache = &cache_;
        judging.hashVerdicts = &hashVerdicts_;
        judge_ = std::make_unique<Velnor::Judging::FileJudge>(site, std::move(judging));
        detections_ = std::make_unique<Velnor::Threats::RealTimeDetections>(site, *judge_, nullptr);

        OnAccessOptions options;
        options.realTimeOn = [this] { return realTimeOn_.load(); };
        options.hashVerdicts = &hashVerdicts_;
        options.cloudServerSet = [this] { return cloud_->ServerSet(); };
        options.awaitCloud = [this](const std::u16string& md5, const std::u16string& path,
                                    int64_t size,
                                    std::shared_ptr<Velnor::Judging::AwaitedFile> file) {
            return cloud_->Await(md5, path, size, std::move(file));
        };
        scanner_ = std::make_unique<OnAccessScanner>(site, *judge_, *detections_, std::move(options));
        cloud_->Start();
    }

    void TearDown() override {
        OpenGate();
        cloud_.reset();
    }

    // The fake cloud, once the real-time side, told of it, has taken its address.
    void UseCloud() {
        EngineAndCachesTest::UseCloud();
        cloud_->SettingsChanged();
        ASSERT_TRUE(testing_support::WaitUntil([this] { return cloud_->ServerSet(); }));
    }

    fsprotocol::Verdict Decide(const std::string& path, pid_t opener = ::getpid()) {
        return scan_cloud_testing::Decide(*scanner_, path, opener);
    }

    int64_t DetailRows(const std::string& path) {
        int64_t rows = 0;
        for (const ScanLogDetail& row :
             database_.GetScanLogDetailsByTask(database_.GetRealTimeScanLog().TaskId, 0)) {
            if (row.FileName == platform::FromUtf8(path)) ++rows;
        }
        return rows;
    }

    FileEndEvents events_;
    std::atomic<int> engineAsked_{0};
    std::atomic<int32_t> version_{7};
    std::atomic<bool> realTimeOn_{true};
    std::atomic<int64_t> maxFileSizeKb_{0};
    Velnor::Judging::FileTypeList fileTypes_;                    // set before SetUp
    std::shared_ptr<const Velnor::Reports::TimingLogs> timing_;  // set before SetUp
    std::shared_ptr<Velnor::Judging::ExclusionList> exclusions_ =
        std::make_shared<Velnor::Judging::ExclusionList>();
    std::unique_ptr<Velnor::Judging::FileJudge> judge_;
    std::unique_ptr<Velnor::Threats::RealTimeDetections> detections_;
    std::unique_ptr<OnAccessScanner> scanner_;
    std::unique_ptr<RealTimeCloud> cloud_;
    int cloudDetections_ = 0;
    Velnor::Cloud::CloudDetection lastDetection_;
};

TEST_F(OnAccessScanTest, VerdictsComeFromTheCacheOfTheCurrentSetOrANewScan) {
    const std::string clean = Write("home/clean.txt", "nothing to see\n");
    EXPECT_EQ(Decide(clean), fsprotocol::Verdict::Clean);
    EXPECT_EQ(engineAsked_, 1);
    // Remembered for this set: no engine.
    EXPECT_EQ(Decide(clean), fsprotocol::Verdict::Clean);
    EXPECT_EQ(engineAsked_, 1);
    // Another set: scanned again.
    version_ = 8;
    EXPECT_EQ(Decide(clean), fsprotocol::Verdict::Clean);
    EXPECT_EQ(engineAsked_, 2);
    // Real-time protection off: unknown at once.
    realTimeOn_ = false;
    EXPECT_EQ(Decide(clean), fsprotocol::Verdict::Unknown);
    EXPECT_EQ(engineAsked_, 2);
    realTimeOn_ = true;
    // The service's data are never scanned, nor called clean: the next open asks again.
    const std::string data = Write("data/anything.bin", kTestFile);
    EXPECT_EQ(Decide(data), fsprotocol::Verdict::Unknown);
    EXPECT_EQ(engineAsked_, 2);
    // Nor files over the size limit (in KB); a file at the limit is.
    maxFileSizeKb_ = 1;
    EXPECT_EQ(Decide(Write("home/large.bin", std::string(2048, 'x'))),
              fsprotocol::Verdict::Unknown);
    EXPECT_EQ(engineAsked_, 2);
    EXPECT_EQ(Decide(Write("home/small.bin", std::string(1024, 'x'))), fsprotocol::Verdict::Clean);
    EXPECT_EQ(engineAsked_, 3);
}

TEST_F(OnAccessScanTest, AFileAnotherRequestScansIsUnknownWhenItsScanDoesNotEndWithinTheWait) {
    const std::string file = Write("home/busy.txt", "busy\n");
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto state = cache_.Snapshot(fd.Get());
    ASSERT_TRUE(state);
    cache_.Add(*state, Velnor::VerdictFiles::CachedVerdictCode::BeingScanned, version_);
    EXPECT_EQ(Decide(file), fsprotocol::Verdict::Unknown);
    EXPECT_EQ(engineAsked_, 0);
}

TEST_F(OnAccessScanTest, DetectionsAreRecordedUnderTheRealTimeLogUnlessExcluded) {
    const std::string evil = Write("home/detection-test.txt", kTestFile);
    const int64_t before = database_.GetRealTimeScanLog().InfectedObjectsCount;
    EXPECT_EQ(Decide(evil), fsprotocol::Verdict::Infected);
    EXPECT_EQ(DetailRows(evil), 1);
    EXPECT_EQ(database_.GetRealTimeScanLog().InfectedObjectsCount, before + 1);
    // An infected file keeps no cache record: it is scanned again.
    EXPECT_EQ(Decide(evil), fsprotocol::Verdict::Infected);
    EXPECT_EQ(engineAsked_, 2);

    // An excluded folder: let through without a detection, and without a clean verdict that
    // would outlive the open.
    const std::string excluded = Write("excluded/detection-test.txt", kTestFile);
    EXPECT_EQ(Decide(excluded), fsprotocol::Verdict::Unknown);
    EXPECT_EQ(DetailRows(excluded), 0);
    EXPECT_EQ(CacheCode(excluded), Velnor::VerdictFiles::CachedVerdictCode::None);

    // Content on the exclusion list by MD5 and size: no verdict, no detection.
    const auto rows = database_.GetScanLogDetailsByTask(database_.GetRealTimeScanLog().TaskId, 0);
    ASSERT_FALSE(rows.empty());
    ASSERT_FALSE(rows.front().Fingerprint.empty());
    exclusions_->Replace({{platform::FromUtf8(dir_.Join("excluded") + "/"), 0, u""},
                          {u"", rows.front().Size, rows.front().Fingerprint}});
    const std::string copy = Write("home/copy.txt", kTestFile);
    EXPECT_EQ(Decide(copy), fsprotocol::Verdict::Unknown);
    EXPECT_EQ(DetailRows(copy), 0);
}

// The file filter's reader gives the decision a way to read an open's name, not the name:
// a file on a mount of the test's own that no rule's path relates to is judged without
// it, and its name is read only for a detection's report, before the descriptor closes;
// once a folder on that mount is excluded, its file is let through by its name.
class OnAccessNamesTest : public OnAccessScanTest {
  protected:
    void SetUp() override {
        if (!tmpfs_.Failure().empty()) GTEST_SKIP() << tmpfs_.Failure();
        // What the service makes of an empty file-type setting (every type is scanned), and
        // its timing log, off.
        fileTypes_ = std::make_shared<const std::vector<std::u16string>>(1, u"");
        timing_ = std::make_shared<const Velnor::Reports::TimingLogs>(paths_, [] { return false; });
        OnAccessScanTest::SetUp();
    }
    fsprotocol::Verdict Decide(const std::string& path, int& nameReads) {
        return scan_cloud_testing::Decide(*scanner_, path, ::getpid(), &nameReads);
    }

    fsfilter_testing::PrivateTmpfs tmpfs_;
};

TEST_F(OnAccessNamesTest, AnOpenIsNamedOnlyWhereARuleMayNameItOrADetectionIsReported) {
    int reads = 0;
    EXPECT_EQ(Decide(tmpfs_.Write("clean.txt", "nothing to see here\n"), reads),
              fsprotocol::Verdict::Clean);
    EXPECT_EQ(reads, 0);
    const std::string evil = tmpfs_.Write("evil.txt", std::string(kTestFile));
    EXPECT_EQ(Decide(evil, reads), fsprotocol::Verdict::Infected);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(DetailRows(evil), 1);

    exclusions_->Replace({{platform::FromUtf8(tmpfs_.Mount() + "/excluded/"), 0, u""}});
    reads = 0;
    const std::string excluded = tmpfs_.Write("excluded/evil.txt", std::string(kTestFile));
    EXPECT_EQ(Decide(excluded, reads), fsprotocol::Verdict::Unknown);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(DetailRows(excluded), 0);
}

// A mount moved under an excluded folder is named by that folder's rule as soon as the
// kernel tells of the move: the table its files were judged by (without their names) is
// read again.
TEST_F(OnAccessNamesTest, AMountMovedUnderAnExcludedFolderIsExcludedOnceTheKernelTells) {
    const std::string target = dir_.Join("moved");
    fs::create_directories(target);
    exclusions_->Replace({{platform::FromUtf8(target + "/"), 0, u""}});
    int reads = 0;
    EXPECT_EQ(Decide(tmpfs_.Write("clean.txt", "nothing to see here\n"), reads),
              fsprotocol::Verdict::Clean);
    EXPECT_EQ(reads, 0);
    tmpfs_.Write("evil.txt", std::string(kTestFile));
    ASSERT_EQ(::mount(tmpfs_.Mount().c_str(), target.c_str(), nullptr, MS_MOVE, nullptr), 0) << std::strerror(errno);
    // Until then the clean file is judged without its name, never let through unjudged.
    EXPECT_TRUE(testing_support::WaitUntil(
        [&] { return Decide(target + "/clean.txt", reads) == fsprotocol::Verdict::Unknown; }));
    reads = 0;
    EXPECT_EQ(Decide(target + "/evil.txt", reads), fsprotocol::Verdict::Unknown);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(DetailRows(target + "/evil.txt"), 0);
    // Back where the test's own file system is taken down.
    EXPECT_EQ(::mount(target.c_str(), tmpfs_.Mount().c_str(), nullptr, MS_MOVE, nullptr), 0);
}

// A process that opens files as another user (its file-system uid) until it goes out of
// scope.
class OpenerAs {
  public:
    explicit OpenerAs(uid_t user) {
        int release[2];
        if (::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Waits for the end of the pipe: the test's end closing, however the test ends.
            ::close(release[1]);
            ::setfsuid(user);
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(release[0]);
        release_ = release[1];
    }
    ~OpenerAs() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    OpenerAs(const OpenerAs&) = delete;
    OpenerAs& operator=(const OpenerAs&) = delete;
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// A user refused another's infected file is told, with the path alone; the owner (here
// root, who hears everything anyway) gets no second, lesser event.
TEST_F(OnAccessScanTest, TheRefusedOpenerOfAnothersFileHearsThePathAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to open files as another user";
    constexpr uid_t kNobody = 65534;
    const std::string evil = Write("home/root-owned.txt", kTestFile);
    {
        OpenerAs nobody(kNobody);
        ASSERT_GT(nobody.Pid(), 0);
        ASSERT_TRUE(testing_support::WaitUntil(
            [&] { return Velnor::Threats::FileSystemUserOf(nobody.Pid()) == kNobody; }));
        EXPECT_EQ(Decide(evil, nobody.Pid()), fsprotocol::Verdict::Infected);
    }
    EXPECT_EQ(Decide(evil), fsprotocol::Verdict::Infected);

    const auto others = events_.SentToOthers();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].user, kNobody);
    EXPECT_EQ(others[0].owner, 0u);
    EXPECT_EQ(others[0].end.Path, platform::FromUtf8(evil));
    EXPECT_EQ(others[0].end.Type, 2);
    EXPECT_TRUE(others[0].end.IsInfected);
    EXPECT_EQ(others[0].end.Action, kFileEndActionOpenRefused);
    EXPECT_TRUE(others[0].end.ThreatName.empty());
    EXPECT_TRUE(others[0].end.QuarantineId.empty());
    // The owner's clients had the whole news of both opens.
    int told = 0;
    for (const auto& [owner, path] : events_.Sent()) told += owner == 0u && path == platform::FromUtf8(evil);
    EXPECT_EQ(told, 2);
}

TEST_F(OnAccessScanTest, TheCloudServerIsTakenAndDroppedAsTheSettingsTellOfIt) {
    EXPECT_FALSE(cloud_->ServerSet());
    UseCloud();
    {
        std::lock_guard hold(cloudLock_);
        cloudUrl_.clear();
    }
    cloud_->SettingsChanged();
    EXPECT_TRUE(testing_support::WaitUntil([this] { return !cloud_->ServerSet(); }));
}

TEST_F(OnAccessScanTest, AContentTheCloudCalledInfectedIsInfectedAtItsNextOpen) {
    UseCloud();
    // A clean content with the cloud's infected verdict and its suspicious-file row.
    const std::string named = Write("home/named.txt", "clean to the engine\n");
    const std::u16string namedMd5 = platform::FromUtf8(testing_support::Md5Hex("clean to the engine\n"));
    hashVerdicts_.Update(namedMd5, Velnor::VerdictFiles::CachedVerdictCode::Infected);
    database_.InsertSuspiciousFile({0, namedMd5, {}, u"Cloud.Named"});
    // And one without a row, in upper case: the verdicts ignore letter case.
    const std::string unnamed = Write("home/unnamed.txt", "also clean to the engine\n");
    std::string upper = testing_support::Md5Hex("also clean to the engine\n");
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    hashVerdicts_.Update(platform::FromUtf8(upper),
                         Velnor::VerdictFiles::CachedVerdictCode::Infected);

    EXPECT_EQ(Decide(named), fsprotocol::Verdict::Infected);
    EXPECT_EQ(Decide(unnamed), fsprotocol::Verdict::Infected);
    const auto rows = database_.GetScanLogDetailsByTask(database_.GetRealTimeScanLog().TaskId, 0);
    std::map<std::u16string, std::u16string> names;
    for (const ScanLogDetail& row : rows) names[row.FileName] = row.MalwareName;
    EXPECT_EQ(names[platform::FromUtf8(named)], u"Cloud.Named");
    EXPECT_EQ(names[platform::FromUtf8(unnamed)], u"UnclassifiedMalware");

    // A suspicious content the cloud judged before is not asked about again.
    const std::string cleanBefore = Write("home/judged-clean.exe", SuspiciousImage("judged clean"));
    hashVerdicts_.Update(
        platform::FromUtf8(testing_support::Md5Hex(SuspiciousImage("judged clean"))),
        Velnor::VerdictFiles::CachedVerdictCode::Clean);
    EXPECT_EQ(Decide(cleanBefore), fsprotocol::Verdict::Clean);
    EXPECT_EQ(CacheCode(cleanBefore), Velnor::VerdictFiles::CachedVerdictCode::Clean);
    EXPECT_EQ(CloudRequests(), 0u);
}

TEST_F(OnAccessScanTest, ASuspiciousFileWaitsForTheCloudWhoseAnswerSettlesIt) {
    UseCloud();
    const std::string goodBytes = SuspiciousImage("the cloud says clean");
    const std::string badBytes = SuspiciousImage("the cloud says infected");
    const std::string good = Write("home/good.exe", goodBytes);
    // The infected file is an ordinary user's, whose clients hear of it.
    constexpr uid_t kOwner = 65534;
    std::ofstream(dir_.Join("home/bad.exe"));
    ASSERT_EQ(::chown(dir_.Join("home/bad.exe").c_str(), kOwner, kOwner), 0);
    const std::string bad = Write("home/bad.exe", badBytes);
    Answer(testing_support::Md5Hex(goodBytes), false, "");
    Answer(testing_support::Md5Hex(badBytes), true, "Cloud.Bad");
    const int64_t before = database_.GetRealTimeScanLog().InfectedObjectsCount;

    // Unknown while it waits, also to a second open, which does not scan it again; clean
    // once the answer is in, without a new scan.
    {
        std::lock_guard hold(cloudLock_);
        gateOpen_ = false;
    }
    EXPECT_EQ(Decide(good), fsprotocol::Verdict::Unknown);
    EXPECT_EQ(CacheCode(good), Velnor::VerdictFiles::CachedVerdictCode::BeingScanned);
    EXPECT_EQ(Decide(good), fsprotocol::Verdict::Unknown);
    EXPECT_EQ(engineAsked_, 1);
    OpenGate();
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return CacheCode(good) == Velnor::VerdictFiles::CachedVerdictCode::Clean; }));
    EXPECT_EQ(hashVerdicts_.Record(platform::FromUtf8(testing_support::Md5Hex(goodBytes))).code,
              Velnor::VerdictFiles::CachedVerdictCode::Clean);
    const int asked = engineAsked_;
    EXPECT_EQ(Decide(good), fsprotocol::Verdict::Clean);
    EXPECT_EQ(engineAsked_, asked);

    // Infected: the real-time detection road with no process to end, the content
    // remembered as infected, the file's record gone.
    EXPECT_EQ(Decide(bad), fsprotocol::Verdict::Unknown);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return DetailRows(bad) == 1; }));
    {
        std::lock_guard hold(cloudLock_);
        EXPECT_EQ(cloudDetections_, 1);
        EXPECT_EQ(lastDetection_.processId, 0);
        EXPECT_FALSE(lastDetection_.terminate);
        EXPECT_EQ(lastDetection_.path, platform::FromUtf8(bad));
    }
    EXPECT_EQ(database_.GetRealTimeScanLog().InfectedObjectsCount, before + 1);
    const std::u16string badMd5 = platform::FromUtf8(testing_support::Md5Hex(badBytes));
    EXPECT_EQ(hashVerdicts_.Record(badMd5).code, Velnor::VerdictFiles::CachedVerdictCode::Infected);
    EXPECT_EQ(database_.GetSuspiciousFileByHash(badMd5).MalwareName, u"Cloud.Bad");
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return CacheCode(bad) == Velnor::VerdictFiles::CachedVerdictCode::None; }));
    // Its next open is refused at once, with the cloud's name.
    EXPECT_EQ(Decide(bad), fsprotocol::Verdict::Infected);
    EXPECT_EQ(DetailRows(bad), 2);
    // Both detections, the cloud's answer and the open refused, reach the file's owner
    // (besides root and the administrators), and nothing of them reaches every client.
    using Sent = std::pair<std::optional<uid_t>, std::u16string>;
    EXPECT_EQ(events_.Sent(), (std::vector<Sent>{{kOwner, platform::FromUtf8(bad)},
                                                 {kOwner, platform::FromUtf8(bad)}}));
    EXPECT_EQ(CloudRequests(), 2u);
    // Real-time batches are one file each and never upload samples.
    for (const std::string& request : server_->Requests())
        EXPECT_EQ(request.rfind(std::string("POST ") + kHashPath + " ", 0), 0u);
}

TEST_F(OnAccessScanTest, AFailedCloudCheckLeavesTheFileToBeScannedAgain) {
    UseCloud();
    {
        std::lock_guard hold(cloudLock_);
        cloudFailure_ = "503 Service Unavailable";
    }
    const std::string file = Write("home/unanswered.exe", SuspiciousImage("no answer"));
    EXPECT_EQ(Decide(file), fsprotocol::Verdict::Unknown);
    ASSERT_TRUE(testing_support::WaitUntil([&] {
        return CloudRequests() == 1 &&
               CacheCode(file) == Velnor::VerdictFiles::CachedVerdictCode::None;
    }));
    const int asked = engineAsked_;
    EXPECT_EQ(Decide(file), fsprotocol::Verdict::Unknown);
    EXPECT_EQ(engineAsked_, asked + 1);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return CloudRequests() == 2; }));
    EXPECT_EQ(DetailRows(file), 0);
}

TEST_F(OnAccessScanTest, WithoutACloudServerASuspiciousFileWaitsForNothing) {
    const std::string file = Write("home/suspicious.exe", SuspiciousImage("no cloud"));
    EXPECT_EQ(Decide(file), fsprotocol::Verdict::Unknown);
    // Nothing waits: no record is kept, and the next open scans it again.
    EXPECT_EQ(CacheCode(file), Velnor::VerdictFiles::CachedVerdictCode::None);
    EXPECT_EQ(Decide(file), fsprotocol::Verdict::Unknown);
    EXPECT_EQ(engineAsked_, 2);
}

}  // namespace
