// The process-image scan of the real-time detection road over the real engine on the
// bundled signature set, a real scan cache and a real database: a known threat is found and
// its detection recorded under the real-time scan log, a clean record of any set will do,
// and a path exclusion lets an image be.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/text.h"
#include "support/scan_cloud_support.h"
#include "velnor/judging/exclusions.h"
#include "velnor/judging/file_judge.h"
#include "velnor/threats/real_time_detections.h"

namespace {

using namespace Velnor::Threats;
using scan_cloud_testing::kTestFile;

class ProcessImageScanTest : public scan_cloud_testing::EngineAndCachesTest {
  protected:
    ProcessImageScanTest() : EngineAndCachesTest("velnor-images") {}

    void SetUp() override {
        EngineAndCachesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const Velnor::Seams::ServiceSite site{database_, paths_, events_, engine_testing::TestEngineLibrary(), {}, {}};
        Velnor::Judging::FileJudgeOptions judging;
        judging.engine = [this] {
            ++engineAsked_;
            return engine_;
        };
        judging.databaseVersion = [this] { return version_.load(); };
        exclusions_->Replace({{platform::FromUtf8(dir_.Join("excluded") + "/"), 0, u""}});
        judging.exclusions = exclusions_;
        judging.scanOptions = [] {
            Velnor::Judging::ScanOptions settings;
            settings.suggestedAction = 2;
            return settings;
        };
        judging.scanCache = &cache_;
        judging.hashVerdicts = &hashVerdicts_;
        judge_ = std::make_unique<Velnor::Judging::FileJudge>(site, std::move(judging));
        detections_ = std::make_unique<RealTimeDetections>(site, *judge_, nullptr);
    }

    int64_t DetailRows(const std::string& path) {
        int64_t rows = 0;
        for (const ScanLogDetail& row :
             database_.GetScanLogDetailsByTask(database_.GetRealTimeScanLog().TaskId, 0)) {
            if (row.FileName == platform::FromUtf8(path)) ++rows;
        }
        return rows;
    }

    scan_cloud_testing::NoEvents events_;
    std::atomic<int> engineAsked_{0};
    std::atomic<int32_t> version_{7};
    std::shared_ptr<Velnor::Judging::ExclusionList> exclusions_ =
        std::make_shared<Velnor::Judging::ExclusionList>();
    std::unique_ptr<Velnor::Judging::FileJudge> judge_;
    std::unique_ptr<RealTimeDetections> detections_;
};

TEST_F(ProcessImageScanTest, ProcessImagesAreScannedForKnownThreats) {
    // No process runs these images: each is judged by its name.
    const std::string evil = Write("bin/detection-test", kTestFile);
    Velnor::Judging::ProcessImageScanResult infected =
        detections_->ScanProcessImage(platform::FromUtf8(evil), 0);
    EXPECT_EQ(infected.code, 2);
    EXPECT_FALSE(infected.threatName.empty());
    EXPECT_FALSE(infected.md5.empty());
    EXPECT_EQ(DetailRows(evil), 1);

    // A clean record of an older set is enough here.
    const std::string clean = Write("bin/clean", "clean program\n");
    EXPECT_EQ(detections_->ScanProcessImage(platform::FromUtf8(clean), 0).code, 1);
    EXPECT_EQ(engineAsked_, 2);
    version_ = 9;
    EXPECT_EQ(detections_->ScanProcessImage(platform::FromUtf8(clean), 0).code, 1);
    EXPECT_EQ(engineAsked_, 2);

    // Excluded by path: skipped.
    const std::string excluded = Write("excluded/detection-test", kTestFile);
    EXPECT_EQ(detections_->ScanProcessImage(platform::FromUtf8(excluded), 0).code, 1);
}

}  // namespace
