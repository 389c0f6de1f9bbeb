// Files put back from quarantine, against the real service with its file filter watching a
// memory file system of the test's own (a private mount namespace): an archive holding the
// test file restored to another folder (request 11, the list not asked for, as a client's
// earlier chunks are sent) and a plain file and another archive restored in place (requests
// 10 and 12) are left alone by a custom scan, by the volume walk of the full and
// removable-drive scans, by a scheduled scan and by every open, where they are, while any
// other archive holding a listed file is still found and quarantined. A restore excludes
// that file and nothing more: other content written at a restored path, a copy of a
// restored content elsewhere and an archive holding one are found by the next scan, and
// those the open judges are refused. A written file gone before its close scan came is
// recorded by it and not quarantined.
//
// The full scan walks the machine's volumes through the same walk as the removable-drive
// scan and is too long to run here to its end.
#include <unistd.h>

#include "support/private_tmpfs.h"
#include "support/scan_worker_session.h"

namespace {

using namespace scan_worker_session;

class RestoreExclusionsTest : public ScanWorkerTest {
  protected:
    void SetUp() override {
        if (!tmpfs_.Failure().empty()) GTEST_SKIP() << tmpfs_.Failure();
        ScanWorkerTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // Real-time protection judges once the test file cannot be opened.
        const std::string probe = tmpfs_.Write("probe/detection-test.txt", kEicar);
        ASSERT_TRUE(fsfilter_testing::WaitFor(
            [&] { return fsfilter_testing::OpenInChild(probe) == EPERM; },
            std::chrono::seconds(60)))
            << ServiceLog();
        fs::remove_all(tmpfs_.Mount() + "/probe");
    }
    void BeforeServiceStart() override {
        ScanWorkerTest::BeforeServiceStart();
        const fs::path key =
            fs::path(root_) / "run/velnor/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt";
        fs::create_directories(key);
        std::ofstream(key / "WatchedMounts") << tmpfs_.Mount() << "\n";
    }

    // Quarantines the files by request 15 and waits until they are gone; their item Ids.
    std::vector<std::u16string> Quarantine(const std::vector<std::string>& paths) {
        ServiceQuarantineData files;
        std::vector<std::u16string> ids;
        for (size_t i = 0; i < paths.size(); ++i) {
            ::Quarantine record;
            record.Id = u"5e000000-0000-4000-8000-00000000000" + platform::FromUtf8(std::to_string(i));
            record.Name = platform::FromUtf8(paths[i]);
            record.Reason = u"EICAR-Test-File";
            files.Items.push_back(record);
            ids.push_back(record.Id);
        }
        EXPECT_TRUE(client_.Ask(With<RK::QuarantineFiles>(files)));
        for (const std::string& path : paths) {
            EXPECT_TRUE(Eventually([&] { return !fs::exists(path); }, std::chrono::seconds(30)))
                << path << " was not quarantined";
        }
        return ids;
    }
    static std::string Md5(const std::string& bytes, const std::string& folder) {
        const fs::path file = fs::path(folder) / "md5.input";
        Put(file, bytes);
        const std::string md5 =
            testing_support::RunCommand("md5sum '" + file.string() + "' | cut -c1-32 | tr -d '\\n'");
        fs::remove(file);
        return md5;
    }

    fsfilter_testing::PrivateTmpfs tmpfs_;
};

TEST_F(RestoreExclusionsTest, ARestoreExcludesThatFileHoldingItsContentAndNothingElse) {
    const std::string mount = tmpfs_.Mount();
    // Three contents of their own: what leaves one alone says nothing of the others.
    const std::string bundleBytes =
        StoredZip({{"listed.txt", kHarmless}, {"readme.txt", "clean\n"}});
    const std::string otherBytes = StoredZip({{"listed.txt", kHarmless}, {"other.txt", "other\n"}});
    // Judged as they are written, reported and left (the suggested action leaves files).
    const std::string bundle = tmpfs_.Write("found/bundle.zip", bundleBytes);
    const std::string plain = tmpfs_.Write("found/plain.com", kEicar);
    const std::string other = tmpfs_.Write("found/other.zip", otherBytes);
    const std::vector<std::u16string> ids = Quarantine({bundle, plain, other});
    ASSERT_EQ(Row("SELECT COUNT(*) FROM Quarantine"), "3");
    // From here on whatever a scan or an open finds is quarantined.
    SuggestAction(0);

    ServiceIdListActionRequest inPlace;
    inPlace.Ids = {ids[1]};
    ASSERT_TRUE(client_.Ask(With<RK::RestoreQuarantineItems>(inPlace)));
    ServiceIdListActionRequest asException;
    asException.Ids = {ids[2]};
    ASSERT_TRUE(client_.Ask(With<RK::RestoreQuarantineItemsEx>(asException)));
    ServiceQuarantineRestoreLocationRequest elsewhere;
    elsewhere.Ids = {ids[0]};
    elsewhere.Location = platform::FromUtf8(mount + "/restored");
    elsewhere.RefreshList = false;
    ASSERT_TRUE(client_.Ask(With<RK::RestoreQuarantineItemToLocation>(elsewhere)));
    const std::string restored = mount + "/restored/bundle.zip";
    const std::map<std::string, std::string> back{
        {restored, bundleBytes}, {plain, kEicar}, {other, otherBytes}};
    for (const auto& [path, bytes] : back) ASSERT_EQ(Slurp(path), bytes) << path;
    EXPECT_EQ(Row("SELECT COUNT(*) FROM Quarantine"), "0");
    // Each exclusion names the file where it now is, with the size and MD5 of what came back.
    EXPECT_EQ(Row("SELECT Size || ' ' || lower(MD5Hash) FROM WhiteList WHERE FileName = '" +
                  restored + "'"),
              std::to_string(bundleBytes.size()) + " " + Md5(bundleBytes, work_));
    EXPECT_EQ(Row("SELECT COUNT(*) FROM WhiteList WHERE FileName = '" + bundle + "'"), "0");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM WhiteList WHERE FileName IN ('" + plain + "', '" + other +
                  "')"),
              "2");

    const auto leftAlone = [&](const auto& infected, const std::string& scan) {
        for (const auto& [path, end] : infected) {
            for (const std::string& kept : {restored, plain, other}) {
                EXPECT_FALSE(path.starts_with(kept)) << path << " by the " << scan << " scan";
            }
        }
        for (const auto& [path, bytes] : back) EXPECT_EQ(Slurp(path), bytes) << path << ", " << scan;
    };
    // Another archive holding a listed file, for each scan: each scan does find archives.
    int baits = 0;
    const auto bait = [&] {
        const std::string name = "bait-" + std::to_string(++baits);
        tmpfs_.Write("baits/" + name + ".zip",
                     StoredZip({{"listed.txt", kHarmless}, {name + ".txt", name}}));
        return mount + "/baits/" + name + ".zip -> listed.txt";
    };

    std::string found = bait();
    auto custom = InfectedUntilEnd(Start(RK::ScanFiles, {mount}));
    EXPECT_TRUE(custom.contains(found));
    leftAlone(custom, "custom");

    found = bait();
    auto volume = InfectedUntilEnd(Start(RK::ScanRemovableDrives, {mount}));
    EXPECT_TRUE(volume.contains(found));
    leftAlone(volume, "volume");

    found = bait();
    const int64_t scheduled = ScheduledScan({mount});
    ASSERT_NE(scheduled, 0);
    auto timed = InfectedUntilEnd(scheduled);
    EXPECT_TRUE(timed.contains(found));
    leftAlone(timed, "scheduled");

    // Every open of a restored file succeeds; a listed file is still refused.
    for (const std::string& path : {restored, plain, other}) {
        EXPECT_EQ(fsfilter_testing::OpenInChild(path), 0) << path;
    }
    const std::string fresh = tmpfs_.Write("fresh/listed.txt", kHarmless);
    EXPECT_NE(fsfilter_testing::OpenInChild(fresh), 0);
    // Only the baits went to quarantine.
    EXPECT_EQ(Row("SELECT COUNT(*) FROM Quarantine WHERE Name NOT LIKE '" + mount + "/baits/%' AND "
                  "Name NOT LIKE '" + mount + "/fresh/%'"),
              "0");
    for (const auto& [path, bytes] : back) EXPECT_EQ(Slurp(path), bytes) << path;

    // What is found from here on is reported and left, so that the scan and the opens see
    // the same files. Other content at a restored path, a copy of a restored content
    // elsewhere, a copy of a restored archive and an archive holding a restored content.
    SuggestAction(2);
    const std::string rewritten = tmpfs_.Write("found/other.zip", kEicar);
    const std::string plainCopy = tmpfs_.Write("copies/plain-copy.com", kEicar);
    const std::string bundleCopy = tmpfs_.Write("copies/bundle-copy.zip", bundleBytes);
    const std::string holder = tmpfs_.Write("copies/holder.zip", StoredZip({{"plain.com", kEicar}}));
    auto next = InfectedUntilEnd(Start(RK::ScanFiles, {mount}));
    for (const std::string& path :
         {rewritten, plainCopy, bundleCopy + " -> listed.txt", holder + " -> plain.com"}) {
        EXPECT_TRUE(next.contains(path)) << path;
    }
    for (const auto& [path, end] : next) {
        EXPECT_FALSE(path.starts_with(restored) || path.starts_with(plain)) << path;
    }
    // The open judges the file itself (no archive's members): the two plain contents.
    EXPECT_EQ(fsfilter_testing::OpenInChild(rewritten), EPERM);
    EXPECT_EQ(fsfilter_testing::OpenInChild(plainCopy), EPERM);
    EXPECT_EQ(fsfilter_testing::OpenInChild(plain), 0);
    EXPECT_EQ(fsfilter_testing::OpenInChild(restored), 0);
}

// A written file whose last name goes before its close scan comes (deleted by its writer, or
// quarantined by a request meanwhile) is recorded by that scan and not quarantined: no item
// names nothing, and a content quarantined already is not quarantined twice.
TEST_F(RestoreExclusionsTest, AWrittenFileGoneBeforeItsCloseScanIsRecordedAndNotQuarantined) {
    SuggestAction(0);
    // Deleted at once: its close scan comes once the opens paused a while. (Should the scan
    // come first, the file is quarantined and gone, and the next one is tried.)
    std::string gone;
    for (int attempt = 0; attempt < 3 && gone.empty(); ++attempt) {
        const std::string path = tmpfs_.Write("gone/written-" + std::to_string(attempt) + ".com", kEicar);
        if (::unlink(path.c_str()) == 0) gone = path;
    }
    ASSERT_FALSE(gone.empty()) << "each file was quarantined before it could be deleted";
    EXPECT_TRUE(Eventually(
        [&] { return Row("SELECT COUNT(*) FROM ScanLogDetails WHERE FileName LIKE '" + gone + "%'") != "0"; },
        std::chrono::seconds(30)))
        << ServiceLog();
    EXPECT_EQ(Row("SELECT COUNT(*) FROM Quarantine WHERE Name LIKE '" + gone + "%'"), "0") << ServiceLog();
}

}  // namespace
