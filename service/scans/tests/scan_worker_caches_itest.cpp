// The scan worker and the service's verdict caches, over the real engine on the bundled
// signature set, a real database, real caches and a fake cloud service on 127.0.0.1 (its
// own authority): an on-demand verdict is what the on-access decision then finds without
// scanning, the cloud's earlier verdicts on contents decide on-demand results, and the
// cloud's answers to the worker land in both caches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/testing/digests.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_certificates.h"
#include "platform/testing/test_http_server.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/on_access_decide.h"
#include "support/scan_cloud_support.h"
#include "velnor/database/init_database.h"
#include "velnor/realtime/on_access_scan.h"
#include "velnor/scans/scan_task_worker.h"

using Velnor::Seams::PauseHook;
using Velnor::Seams::ScanReports;
using Velnor::Seams::ScanTask;
using Velnor::Seams::ScanWorker;
using Velnor::Seams::ServiceSite;

namespace {

using namespace Velnor::Scans;
namespace fs = std::filesystem;

using scan_cloud_testing::kHashPath;
using scan_cloud_testing::kTestFile;
using scan_cloud_testing::NoEvents;

// The host's side of the tasks: every file-end event kept, each task ended once.
class RecordedReports final : public ScanReports {
  public:
    void TaskBegin(const ServiceScanTaskBeginArgument&) override {}
    void FileBegin(const ServiceFileBeginEventArgument&) override {}
    void FileEnd(const ServiceFileEndEventArgument& argument) override {
        std::lock_guard hold(lock_);
        fileEnds_.push_back(argument);
    }
    void TaskEnd(const ScanTask& task, const ServiceScanTaskEndArgument&) override {
        {
            std::lock_guard hold(lock_);
            ended_.push_back(task.TaskId);
        }
        changed_.notify_all();
    }
    void AddPendingQuarantine(uint64_t, const Quarantine&) override {}
    void UpdateProgress(uint64_t, const std::u16string&, const std::array<int64_t, 4>&) override {}
    bool IsTaskPaused(uint64_t) const override { return false; }
    bool IsStopRequested(uint64_t) const override { return false; }
    bool TakeRunningTask(uint64_t taskId) override {
        std::lock_guard hold(lock_);
        return taken_.insert(taskId).second;
    }
    bool WaitWhilePaused(uint64_t, const PauseHook&) override { return true; }
    void ReleaseWaits() override {}

    bool WaitForEnd(uint64_t taskId) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(60), [&] {
            return std::find(ended_.begin(), ended_.end(), taskId) != ended_.end();
        });
    }
    // The threat names the task's infected file-end events carry, by path.
    std::map<std::u16string, std::u16string> Detections(uint64_t taskId) {
        std::lock_guard hold(lock_);
        std::map<std::u16string, std::u16string> found;
        for (const ServiceFileEndEventArgument& end : fileEnds_) {
            if (end.IsInfected && end.TaskId == int64_t(taskId)) found[end.Path] = end.ThreatName;
        }
        return found;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<ServiceFileEndEventArgument> fileEnds_;
    std::vector<uint64_t> ended_;
    std::set<uint64_t> taken_;
};

using scan_cloud_testing::SuspiciousImage;

std::u16string Md5Of(std::string_view bytes) {
    return platform::FromUtf8(testing_support::Md5Hex(std::string(bytes)));
}

class ScanWorkerCachesTest : public scan_cloud_testing::EngineAndCachesTest {
  protected:
    ScanWorkerCachesTest() : EngineAndCachesTest("velnor-odcache") {}

    void SetUp() override {
        EngineAndCachesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        database_.LoadSystemInfo();
        database_.SetSuspiciousScanEnabled(true);
        ServiceSite site{database_, paths_, events_, engine_testing::TestEngineLibrary(), {}, {}};

        // One judge for the real-time side and the worker, over the same caches; it counts
        // the engine scans of real-time judgements.
        Velnor::Judging::FileJudgeOptions judging;
        judging.engine = [this] {
            if (realTimeJudging_) ++onAccessScans_;
            return engine_;
        };
        judging.databaseVersion = [] { return kVersion; };
        judging.scanOptions = [] {
            Velnor::Judging::ScanOptions settings;
            settings.suggestedAction = 2;
            return settings;
        };
        judging.beingScannedWait = std::chrono::milliseconds(0);
        judging.scanCache = &cache_;
        judging.hashVerdicts = &hashVerdicts_;
        judge_ = std::make_unique<Velnor::Judging::FileJudge>(site, std::move(judging));

        detections_ = std::make_unique<Velnor::Threats::RealTimeDetections>(site, *judge_, nullptr);
        Velnor::Realtime::OnAccessOptions onAccess;
        onAccess.hashVerdicts = &hashVerdicts_;
        scanner_ = std::make_unique<Velnor::Realtime::OnAccessScanner>(site, *judge_, *detections_,
                                                                       std::move(onAccess));

        ScanWorkerOptions options;
        options.judge = judge_.get();
        options.threads = 2;
        // Nothing is uploaded: samples are larger than this.
        options.cloudSettings = [this] { return CloudSettings(1); };
        options.hashVerdicts = &hashVerdicts_;
        worker_ = MakeScanTaskWorker(site, reports_, std::move(options));
    }
    void TearDown() override { worker_.reset(); }

    // Runs a custom scan of the paths to its end; its id.
    uint64_t Scan(const std::vector<std::string>& paths) {
        ScanTask task;
        task.ScanType = ScanTypeCustom;
        task.TaskId = ++lastTask_;
        task.Owner = 0;
        for (const std::string& path : paths) task.Paths.push_back(platform::FromUtf8(path));
        worker_->Submit(task);
        EXPECT_TRUE(reports_.WaitForEnd(task.TaskId)) << "task " << task.TaskId << " did not end";
        return task.TaskId;
    }

    fsprotocol::Verdict Decide(const std::string& path) {
        realTimeJudging_ = true;
        const fsprotocol::Verdict verdict = scan_cloud_testing::Decide(*scanner_, path);
        realTimeJudging_ = false;
        return verdict;
    }

    static constexpr int32_t kVersion = 7;
    NoEvents events_;
    std::atomic<int> onAccessScans_{0};
    std::atomic<bool> realTimeJudging_{false};
    std::unique_ptr<Velnor::Judging::FileJudge> judge_;
    std::unique_ptr<Velnor::Threats::RealTimeDetections> detections_;
    std::unique_ptr<Velnor::Realtime::OnAccessScanner> scanner_;
    RecordedReports reports_;
    uint64_t lastTask_ = 100;
    // Last: it ends (and waits for its tasks and cloud checks) before what it uses.
    std::unique_ptr<ScanWorker> worker_;
};

TEST_F(ScanWorkerCachesTest, OnDemandVerdictsAreWhatTheRealTimeSideFinds) {
    const std::string clean = Write("home/clean.txt", "nothing to see\n");
    const std::string evil = Write("home/detection-test.txt", kTestFile);
    const uint64_t task = Scan({clean, evil});
    EXPECT_EQ(reports_.Detections(task).size(), 1u);

    // Cached clean: the on-access decision needs no scan of its own.
    EXPECT_EQ(CacheCode(clean), Velnor::VerdictFiles::CachedVerdictCode::Clean);
    EXPECT_EQ(Decide(clean), fsprotocol::Verdict::Clean);
    EXPECT_EQ(onAccessScans_, 0);
    // An infected file keeps no record (nor the mark of its scan).
    EXPECT_EQ(CacheCode(evil), Velnor::VerdictFiles::CachedVerdictCode::None);

    // A cached clean file is still scanned on demand, and a changed one loses its record.
    std::ofstream(clean, std::ios::binary | std::ios::trunc) << kTestFile;
    const uint64_t again = Scan({clean});
    EXPECT_EQ(reports_.Detections(again).size(), 1u);
    EXPECT_EQ(CacheCode(clean), Velnor::VerdictFiles::CachedVerdictCode::None);
}

TEST_F(ScanWorkerCachesTest, ContentsTheCloudCalledInfectedAreReportedWithItsName) {
    // A clean content the cloud called infected, read only while a cloud server is set.
    const std::string cleanBytes = "clean to the engine\n";
    const std::string named = Write("home/named.txt", cleanBytes);
    hashVerdicts_.Update(Md5Of(cleanBytes), Velnor::VerdictFiles::CachedVerdictCode::Infected);
    database_.InsertSuspiciousFile({0, Md5Of(cleanBytes), {}, u"Cloud.Named"});
    // A suspicious content the cloud called infected, with no name stored; one it called
    // clean; one it called trusted.
    const std::string unnamedBytes = SuspiciousImage("judged infected");
    const std::string unnamed = Write("home/unnamed.exe", unnamedBytes);
    hashVerdicts_.Update(Md5Of(unnamedBytes), Velnor::VerdictFiles::CachedVerdictCode::Infected);
    const std::string judgedClean = Write("home/judged-clean.exe", SuspiciousImage("judged clean"));
    hashVerdicts_.Update(Md5Of(SuspiciousImage("judged clean")),
                         Velnor::VerdictFiles::CachedVerdictCode::Clean);
    const std::string trusted = Write("home/trusted.exe", SuspiciousImage("judged trusted"));
    hashVerdicts_.Update(Md5Of(SuspiciousImage("judged trusted")),
                         Velnor::VerdictFiles::CachedVerdictCode::Trusted);

    const uint64_t withoutCloud = Scan({named, unnamed});
    std::map<std::u16string, std::u16string> found = reports_.Detections(withoutCloud);
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(found[platform::FromUtf8(unnamed)], u"UnclassifiedMalware");

    UseCloud();
    const uint64_t withCloud = Scan({named, unnamed, judgedClean, trusted});
    found = reports_.Detections(withCloud);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(found[platform::FromUtf8(named)], u"Cloud.Named");
    EXPECT_EQ(found[platform::FromUtf8(unnamed)], u"UnclassifiedMalware");
    const auto details = database_.GetScanLogDetailsByTask(int64_t(withCloud), 0);
    EXPECT_EQ(details.size(), 2u);
    // Nothing was asked of the cloud: every content had its verdict.
    EXPECT_TRUE(server_->Requests().empty());
    EXPECT_EQ(CacheCode(named), Velnor::VerdictFiles::CachedVerdictCode::None);
    EXPECT_EQ(CacheCode(judgedClean), Velnor::VerdictFiles::CachedVerdictCode::Clean);
    EXPECT_EQ(CacheCode(trusted), Velnor::VerdictFiles::CachedVerdictCode::Trusted);
}

TEST_F(ScanWorkerCachesTest, TheCloudsAnswersToTheWorkerLandInBothCaches) {
    UseCloud();
    const std::string goodBytes = SuspiciousImage("the cloud says clean");
    const std::string badBytes = SuspiciousImage("the cloud says infected");
    const std::string good = Write("home/good.exe", goodBytes);
    const std::string bad = Write("home/bad.exe", badBytes);
    Answer(testing_support::Md5Hex(goodBytes), false, "");
    Answer(testing_support::Md5Hex(badBytes), true, "Cloud.Bad");

    const uint64_t task = Scan({good, bad});
    EXPECT_EQ(server_->Requests().size(), 1u);
    EXPECT_EQ(hashVerdicts_.Record(Md5Of(goodBytes)).code,
              Velnor::VerdictFiles::CachedVerdictCode::Clean);
    EXPECT_EQ(hashVerdicts_.Record(Md5Of(badBytes)).code,
              Velnor::VerdictFiles::CachedVerdictCode::Infected);
    EXPECT_EQ(database_.GetSuspiciousFileByHash(Md5Of(badBytes)).MalwareName, u"Cloud.Bad");
    std::map<std::u16string, std::u16string> found = reports_.Detections(task);
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(found[platform::FromUtf8(bad)], u"Cloud.Bad");
    // The clean one is cached for the file as it was scanned: the real-time side finds it.
    EXPECT_EQ(CacheCode(good), Velnor::VerdictFiles::CachedVerdictCode::Clean);
    EXPECT_EQ(Decide(good), fsprotocol::Verdict::Clean);
    EXPECT_EQ(onAccessScans_, 0);
    EXPECT_EQ(CacheCode(bad), Velnor::VerdictFiles::CachedVerdictCode::None);
    // The real-time side takes the cloud's verdict on the infected content at once.
    EXPECT_EQ(Decide(bad), fsprotocol::Verdict::Infected);
}

}  // namespace
