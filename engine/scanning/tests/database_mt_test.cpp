// Many threads look keys up in one set at once: the first lookups race to load the index
// tables, and the small page cache is churned by every thread.
#include <gtest/gtest.h>

#include <thread>

#include "support/database_fixture.h"
#include "umbrane/data/database.h"

namespace Umbrane::Data {
namespace {

TEST(DatabaseSetThreads, ConcurrentLookupsAgree) {
    Testing::TempFolder dir;
    auto records = Testing::RandomRecords(20000, 21);
    Velnor::Signatures::DatabaseOptions options;
    options.method = Velnor::Signatures::PageMethod::kLzma;
    options.page_size = 512;
    Velnor::Signatures::WriteDatabaseSet(dir.Path(), "gms", records, options, 2);
    DatabaseSet set;
    ASSERT_TRUE(set.Open(dir.Wide("gms.cdb")));

    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = t; i < records.size(); i += 3) {
                auto found = set.Find(Blob(records[i].key.data(), 16));
                if (found.size() != 1 || found[0].ToVector() != records[i].value) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace Umbrane::Data
