// Archive scans on several threads at once: each has its own folder, each sees only its
// own members as temporary paths while it runs, and every folder is gone at the end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/locations.h"
#include "platform/text.h"
#include "support/archive_fixture.h"
#include "umbrane/archive_scan.h"

namespace {

using namespace sevenzip_test;

TEST(ArchiveScanConcurrency, ScansOnManyThreadsKeepTheirOwnFolders) {
    ScratchFolder root;
    ScratchFolder work;
    setenv("VELNOR_ROOT", root.Path().c_str(), 1);
    WriteFile(work / "in/a.txt", "a");
    WriteFile(work / "in/b/c.txt", "c");
    ASSERT_EQ(Shell("cd " + (work / "in") + " && 7z a -bd -tzip ../x.zip a.txt b"), 0);
    const std::u16string archive = platform::FromUtf8(work / "x.zip");

    std::atomic<int> members{0};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                std::vector<std::u16string> seen;
                Umbrane::ScanArchiveMembers(SevenZipArchive::Format::kZip, archive, 0, {},
                                            [&](const Umbrane::ArchiveMember& m) {
                                                if (!Umbrane::IsTemporaryPath(m.path)) wrong = true;
                                                seen.push_back(m.path);
                                                ++members;
                                            });
                for (const auto& path : seen) {
                    if (Umbrane::IsTemporaryPath(path)) wrong = true;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(wrong);
    EXPECT_EQ(members, 4 * 5 * 2);
    EXPECT_TRUE(
        ListTree(platform::UnderRoot(platform::locations::kTempFolder) + "/VELNOR").empty());
    unsetenv("VELNOR_ROOT");
}

}  // namespace
