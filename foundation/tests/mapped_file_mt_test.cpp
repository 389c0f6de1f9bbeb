#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "velnor/io/mapped_file.h"

namespace {

using Velnor::IO::MappedFile;

// Threads map, cut and read their own files at once: guard slots are claimed and given
// back concurrently, and each fault lands on the view it belongs to.
TEST(MappedFileConcurrency, TruncationsInManyThreadsStayWithTheirOwnViews) {
    testing_support::TempFolder folder;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = "f" + std::to_string(t) + "-" + std::to_string(round);
                const std::string path = folder.WriteFile(name, std::string(64 * 1024, 'm'));
                auto view = MappedFile::Open(folder.WideJoin(name));
                const bool cut = round % 2 == 0;
                if (!view || (cut && ::truncate(path.c_str(), 0) != 0)) {
                    ++failures[t];
                    continue;
                }
                uint64_t sum = 0;
                for (uint64_t i = 0; i < view->Size(); i += 4096) sum += view->Data()[i];
                const uint64_t expected = cut ? 0 : 16 * uint64_t{'m'};
                if (sum != expected || view->Truncated() != cut) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
