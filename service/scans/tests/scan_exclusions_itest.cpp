// Exclusions in the real service's on-demand scans: a folder on the exclusion list, holding
// the standard test file, a file the engine's set names and a program image a process runs,
// is left alone by custom, removable-drive, quick and scheduled scans (nothing reported,
// quarantined or changed), while the same files elsewhere are found; a file row that carries
// its content (MD5 and size) leaves that file alone, and a copy of it elsewhere is found.
//
// The full scan walks the machine's volumes through the same walk as the removable-drive
// scan (each file is asked about before the engine sees it), and is too long to run here
// to its end.
#include "support/scan_worker_session.h"

namespace {

using namespace scan_worker_session;

class ScanExclusionsTest : public ScanWorkerTest {
  protected:
    // Every file of the folder is there with its bytes.
    void ExpectUntouched(const fs::path& folder, const std::map<std::string, std::string>& files,
                         const std::string& scan) {
        for (const auto& [name, bytes] : files) {
            EXPECT_EQ(Slurp(folder / name), bytes) << name << " after the " << scan << " scan";
        }
    }
};

TEST_F(ScanExclusionsTest, AnExcludedFolderIsLeftAloneByEveryScanType) {
    const fs::path excluded = fs::path(work_) / "excluded";
    fs::create_directories(excluded / "deeper");
    const std::map<std::string, std::string> files{
        {"eicar.com", kEicar},
        {"deeper/harmless.txt", kHarmless},
        {"libexcluded.so", kEicar + std::string(4096, '\0')}};
    for (const auto& [name, bytes] : files) Put(excluded / name, bytes, 0755);
    // The same test file outside the folder shows each scan does find it.
    const fs::path found = fs::path(work_) / "found";
    fs::create_directories(found);
    Exclude(excluded);
    ASSERT_EQ(Row("SELECT FileName FROM WhiteList"), excluded.string() + "/");

    // A process runs the excluded image and the same image elsewhere, so that the quick
    // scan meets both.
    const fs::path mapped = fs::path(work_) / "mapped" / "libfound.so";
    fs::create_directories(mapped.parent_path());
    Put(mapped, files.at("libexcluded.so"), 0755);
    const MappedImages running({excluded / "libexcluded.so", mapped});
    ASSERT_TRUE(running.Mapped());

    const auto nothingUnder = [&](const auto& infected, const std::string& scan) {
        for (const auto& [path, end] : infected) {
            EXPECT_FALSE(path.starts_with(excluded.string())) << path << " by the " << scan << " scan";
        }
        ExpectUntouched(excluded, files, scan);
    };
    // A fresh copy of the test file outside the folder for each scan (the one before may
    // still be on its way out of its folder).
    const auto bait = [&](const std::string& scan) {
        const fs::path file = found / (scan + ".com");
        Put(file, kEicar);
        return file.string();
    };

    // The quick scan meets every program image of the machine: what it finds is reported
    // and left alone (the suggested action leaves files).
    auto quick = InfectedUntilEnd(Start(RK::QuickScan), std::chrono::seconds(600));
    EXPECT_TRUE(quick.contains(mapped.string()));
    nothingUnder(quick, "quick");
    // From here on quarantine is asked for: a file a scan touched would leave its folder.
    SuggestAction(0);

    std::string outside = bait("custom");
    const int64_t customId = Start(RK::ScanFiles, {excluded.string(), found.string()});
    auto custom = InfectedUntilEnd(customId);
    EXPECT_TRUE(custom.contains(outside));
    nothingUnder(custom, "custom");
    // Counted as scanned all the same: three excluded files and the one found.
    EXPECT_EQ(Row("SELECT ScannedObjectsCount FROM ScanLogs WHERE TaskId = " +
                  std::to_string(customId)),
              "4");

    outside = bait("removable");
    auto removable =
        InfectedUntilEnd(Start(RK::ScanRemovableDrives, {excluded.string(), found.string()}));
    EXPECT_TRUE(removable.contains(outside));
    nothingUnder(removable, "removable-drive");


    // A scheduled custom scan of both folders.
    outside = bait("scheduled");
    const int64_t scheduled = ScheduledScan({excluded.string(), found.string()});
    ASSERT_NE(scheduled, 0);
    auto timed = InfectedUntilEnd(scheduled);
    EXPECT_TRUE(timed.contains(outside));
    nothingUnder(timed, "scheduled");

    // Nothing of the folder reached the quarantine or the scan logs.
    EXPECT_EQ(Row("SELECT COUNT(*) FROM Quarantine WHERE Name LIKE '" + excluded.string() + "%'"),
              "0");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM ScanLogDetails WHERE FileName LIKE '" +
                  excluded.string() + "%'"),
              "0");
}

TEST_F(ScanExclusionsTest, AnAdministratorsFileRowExcludesThatPathAndItsContentAnywhere) {
    // The exclusion names one copy of the test file: the service stores its MD5 and size
    // with it, and an administrator's file row then also sets that content aside wherever
    // it lies (the Exclusions page says so); other content is found.
    SuggestAction(0);
    const fs::path original = fs::path(work_) / "kept" / "eicar.com";
    fs::create_directories(original.parent_path());
    Put(original, kEicar);
    Exclude(original, static_cast<int64_t>(kEicar.size()));
    ASSERT_EQ(Row("SELECT length(MD5Hash) FROM WhiteList"), "32");

    const fs::path tree = fs::path(work_) / "copies";
    fs::create_directories(tree);
    Put(tree / "copy.com", kEicar);
    Put(tree / "harmless.txt", kHarmless);
    auto infected = InfectedUntilEnd(Start(RK::ScanFiles, {original.parent_path().string(), tree.string()}));
    EXPECT_TRUE(infected.contains((tree / "harmless.txt").string()));
    EXPECT_FALSE(infected.contains((tree / "copy.com").string()));
    EXPECT_FALSE(infected.contains(original.string()));
    EXPECT_EQ(Slurp(original), kEicar);
    EXPECT_EQ(Slurp(tree / "copy.com"), kEicar);
    EXPECT_EQ(Row("SELECT COUNT(*) FROM ScanLogDetails WHERE FileName = '" + original.string() + "'"), "0");
}

}  // namespace
