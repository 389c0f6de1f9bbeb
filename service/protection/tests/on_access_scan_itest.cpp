// The on-access decision over the real engine on the bundled signature set, a real scan
// cache and a real database: verdicts from the cache of the current set, new scans for
// another set, the wait for a file another request scans, exclusions, detections recorded
// under the real-time scan log, and the process-image scan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/web_filter_support.h"
#include "velnor/database/init_database.h"
#include "velnor/protection/file_tests.h"
#include "velnor/protection/on_access_scan.h"

namespace {

using namespace Velnor::Protection;
namespace fs = std::filesystem;

constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class NoEvents final : public EventSink {
    void Broadcast(const SerializedObject&) override {}
};

class OnAccessScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef VELNOR_DEFAULT_SIGNATURES
        GTEST_SKIP() << "built without the bundled signature set";
#else
        const std::string signatures = dir_.Join("signatures");
        fs::create_directories(signatures);
        for (const auto& entry : fs::directory_iterator(VELNOR_DEFAULT_SIGNATURES)) {
            if (entry.path().extension() == ".cdb")
                fs::copy_file(entry.path(), fs::path(signatures) / entry.path().filename());
        }
        engine_ = web_filter_testing::LoadEngine(signatures);
        ASSERT_TRUE(engine_) << "the engine did not load";
        fs::create_directories(dir_.Join("data"));
        InitDatabase(database_, DatabasePaths::In(platform::FromUtf8(dir_.Join("data"))), {});
        database_.InitScanLogs();
        paths_.dataFolder = platform::FromUtf8(dir_.Join("data"));
        cache_.SetCacheFolder(platform::FromUtf8(dir_.Join("cache")));
        cache_.EnsureCacheDirectory();

        OnAccessOptions options;
        options.engine = [this] {
            ++engineAsked_;
            return engine_;
        };
        options.databaseVersion = [this] { return version_.load(); };
        options.realTimeOn = [this] { return realTimeOn_.load(); };
        options.isExcluded = [this](std::u16string_view path, std::u16string_view md5, int64_t size) {
            if (!md5.empty()) return md5 == excludedMd5_ && size == excludedSize_;
            return IsUnderFolder(path, platform::FromUtf8(dir_.Join("excluded")));
        };
        options.suggestedAction = [] { return 2; };
        options.maxFileSizeKb = [this] { return maxFileSizeKb_.load(); };
        options.beingScannedPolls = 3;
        options.beingScannedPause = std::chrono::milliseconds(1);
        ServiceSite site{database_, paths_, events_, {}, {}};
        scanner_ = std::make_unique<OnAccessScanner>(site, cache_, std::move(options));
#endif
    }

    // A file whose state has settled, so that its verdict may be cached.
    std::string Write(const std::string& name, std::string_view bytes) {
        const std::string path = dir_.Join(name);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            auto state = cache_.Snapshot(fd.Get());
            if (!state || state->settled) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return path;
    }

    fsfilter::Verdict Decide(const std::string& path) {
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        FileScanRequest request;
        request.fd = fd.Get();
        request.path = platform::FromUtf8(path);
        request.processId = uint32_t(::getpid());
        return scanner_->Decide(request);
    }

    int64_t DetailRows(const std::string& path) {
        int64_t rows = 0;
        for (const ScanLogDetail& row :
             database_.GetScanLogDetailsByTask(database_.GetRealTimeScanLog().TaskId, 0)) {
            if (row.FileName == platform::FromUtf8(path)) ++rows;
        }
        return rows;
    }

    testing_support::TempFolder dir_;
    std::shared_ptr<Umbrane::IUmbrane> engine_;
    ServiceDatabase database_;
    DataPaths paths_;
    NoEvents events_;
    ScanCache cache_;
    std::atomic<int> engineAsked_{0};
    std::atomic<int32_t> version_{7};
    std::atomic<bool> realTimeOn_{true};
    std::atomic<int64_t> maxFileSizeKb_{0};
    std::u16string excludedMd5_;
    int64_t excludedSize_ = 0;
    std::unique_ptr<OnAccessScanner> scanner_;
};

TEST_F(OnAccessScanTest, VerdictsComeFromTheCacheOfTheCurrentSetOrANewScan) {
    const std::string clean = Write("home/clean.txt", "nothing to see\n");
    EXPECT_EQ(Decide(clean), fsfilter::Verdict::Clean);
    EXPECT_EQ(engineAsked_, 1);
    // Remembered for this set: no engine.
    EXPECT_EQ(Decide(clean), fsfilter::Verdict::Clean);
    EXPECT_EQ(engineAsked_, 1);
    // Another set: scanned again.
    version_ = 8;
    EXPECT_EQ(Decide(clean), fsfilter::Verdict::Clean);
    EXPECT_EQ(engineAsked_, 2);
    // Real-time protection off: unknown at once.
    realTimeOn_ = false;
    EXPECT_EQ(Decide(clean), fsfilter::Verdict::Unknown);
    EXPECT_EQ(engineAsked_, 2);
    realTimeOn_ = true;
    // The service's data are never scanned.
    const std::string data = Write("data/anything.bin", kTestFile);
    EXPECT_EQ(Decide(data), fsfilter::Verdict::Clean);
    EXPECT_EQ(engineAsked_, 2);
    // Nor files over the size limit (in KB); a file at the limit is.
    maxFileSizeKb_ = 1;
    EXPECT_EQ(Decide(Write("home/large.bin", std::string(2048, 'x'))), fsfilter::Verdict::Clean);
    EXPECT_EQ(engineAsked_, 2);
    EXPECT_EQ(Decide(Write("home/small.bin", std::string(1024, 'x'))), fsfilter::Verdict::Clean);
    EXPECT_EQ(engineAsked_, 3);
}

TEST_F(OnAccessScanTest, AFileAnotherRequestScansIsUnknownAfterThePolls) {
    const std::string file = Write("home/busy.txt", "busy\n");
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto state = cache_.Snapshot(fd.Get());
    ASSERT_TRUE(state);
    cache_.Add(*state, CachedVerdictCode::BeingScanned, version_);
    EXPECT_EQ(Decide(file), fsfilter::Verdict::Unknown);
    EXPECT_EQ(engineAsked_, 0);
}

TEST_F(OnAccessScanTest, DetectionsAreRecordedUnderTheRealTimeLogUnlessExcluded) {
    const std::string evil = Write("home/detection-test.txt", kTestFile);
    const int64_t before = database_.GetRealTimeScanLog().InfectedObjectsCount;
    EXPECT_EQ(Decide(evil), fsfilter::Verdict::Infected);
    EXPECT_EQ(DetailRows(evil), 1);
    EXPECT_EQ(database_.GetRealTimeScanLog().InfectedObjectsCount, before + 1);
    // An infected file keeps no cache record: it is scanned again.
    EXPECT_EQ(Decide(evil), fsfilter::Verdict::Infected);
    EXPECT_EQ(engineAsked_, 2);

    // An excluded folder: clean without a detection.
    const std::string excluded = Write("excluded/detection-test.txt", kTestFile);
    EXPECT_EQ(Decide(excluded), fsfilter::Verdict::Clean);
    EXPECT_EQ(DetailRows(excluded), 0);

    // Content on the exclusion list by MD5 and size: no verdict, no detection.
    const auto rows = database_.GetScanLogDetailsByTask(database_.GetRealTimeScanLog().TaskId, 0);
    ASSERT_FALSE(rows.empty());
    ASSERT_FALSE(rows.front().Fingerprint.empty());
    excludedMd5_ = rows.front().Fingerprint;
    excludedSize_ = rows.front().Size;
    const std::string copy = Write("home/copy.txt", kTestFile);
    EXPECT_EQ(Decide(copy), fsfilter::Verdict::Unknown);
    EXPECT_EQ(DetailRows(copy), 0);
}

TEST_F(OnAccessScanTest, ProcessImagesAreScannedForKnownThreats) {
    const std::string evil = Write("bin/detection-test", kTestFile);
    ProcessImageScanResult infected = scanner_->ScanProcessImage(platform::FromUtf8(evil), 42);
    EXPECT_EQ(infected.code, 2);
    EXPECT_FALSE(infected.threatName.empty());
    EXPECT_FALSE(infected.md5.empty());
    EXPECT_EQ(DetailRows(evil), 1);

    // A clean record of an older set is enough here.
    const std::string clean = Write("bin/clean", "clean program\n");
    EXPECT_EQ(scanner_->ScanProcessImage(platform::FromUtf8(clean), 42).code, 1);
    version_ = 9;
    EXPECT_EQ(scanner_->ScanProcessImage(platform::FromUtf8(clean), 42).code, 1);

    // Excluded by path: skipped.
    const std::string excluded = Write("excluded/detection-test", kTestFile);
    EXPECT_EQ(scanner_->ScanProcessImage(platform::FromUtf8(excluded), 42).code, 1);
}

}  // namespace
