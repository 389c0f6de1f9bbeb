// Archive scans on several threads at once, sharing the memory kept for members: each sees
// its own members, whole.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/archive_fixture.h"
#include "umbrane/archive_scan.h"

namespace {

using namespace sevenzip_test;

TEST(ArchiveScanConcurrency, ScansOnManyThreadsSeeTheirOwnMembers) {
    ScratchFolder work;
    WriteFile(work / "in/a.txt", "a");
    WriteFile(work / "in/b/c.txt", "c");
    ASSERT_EQ(Shell("cd " + (work / "in") + " && 7z a -bd -tzip ../x.zip a.txt b"), 0);
    const platform::UniqueFd archive(open((work / "x.zip").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(archive);
    SevenZipArchive::ArchiveSource source;
    source.fd = archive.Get();
    const std::map<std::string, std::string> expected{{"a.txt", "a"}, {"b/c.txt", "c"}};

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                std::map<std::string, std::string> seen;
                SevenZipArchive::ExtractTotals totals;
                Umbrane::ScanArchiveMembers(SevenZipArchive::Format::kZip, source, 0, {}, totals,
                                            {}, [&](const Umbrane::ArchiveMember& m) {
                                                const auto* bytes = m.content.bytes;
                                                if (bytes == nullptr) return;
                                                seen[platform::ToUtf8(m.memberPath)] =
                                                    std::string(bytes->begin(), bytes->end());
                                            });
                if (seen != expected) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
