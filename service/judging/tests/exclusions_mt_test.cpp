// The exclusion list read on many threads while a writer replaces its rows: every answer
// comes from one whole snapshot, never a torn one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "velnor/judging/exclusions.h"

namespace Velnor::Judging {
namespace {

TEST(ExclusionsThreads, ReadersSeeWholeSnapshotsWhileAWriterReplacesThem) {
    ExclusionList list;
    // Each generation excludes one folder by path and its twin content: a reader that finds
    // the folder of generation g must find the content of g in the same snapshot.
    auto generation = [](int g) {
        ExclusionList::Rows rows;
        rows.push_back({u"/gen/" + std::u16string(1, char16_t(u'a' + g % 26)) + u"/", 0, u""});
        rows.push_back({u"", g + 1, u"0CC175B9C0F1B6A831C399E269772661"});
        return rows;
    };
    list.Replace(generation(0));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 6; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto rows = list.Snapshot();
                if (rows->size() != 2 || rows->at(1).size < 1) {
                    ++torn;
                    continue;
                }
                const int g = int(rows->at(1).size) - 1;
                const std::u16string folder = rows->at(0).fileName;
                if (folder != generation(g)[0].fileName) ++torn;
                // The list's own tests answer from some whole snapshot as well.
                (void)list.ExcludesPath(u"/gen/a/file");
                (void)list.ExcludesContent(u"0CC175B9C0F1B6A831C399E269772661", 3);
            }
        });
    }
    for (int g = 1; g < 2000; ++g) list.Replace(generation(g));
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(list.ExcludesContent(u"0CC175B9C0F1B6A831C399E269772661", 2000));
}

}  // namespace
}  // namespace Velnor::Judging
