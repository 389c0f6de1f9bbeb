// How fast the file search walks a tree (one readdir step and one statx per entry).
// Figure: entries per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "velnor/volumes/file.h"
#include "platform/text.h"

namespace {

// 20 folders of 500 files, two levels deep.
class Tree {
  public:
    Tree() {
        char templ[] = "/tmp/kestrin_bench_XXXXXX";
        if (::mkdtemp(templ) == nullptr) std::abort();
        root_ = templ;
        for (int d = 0; d < 20; ++d) {
            const std::string folder = root_ + "/folder" + std::to_string(d) + "/inner";
            std::filesystem::create_directories(folder);
            for (int f = 0; f < 500; ++f) std::ofstream(folder + "/file" + std::to_string(f));
        }
    }
    ~Tree() { std::filesystem::remove_all(root_); }
    std::u16string Root() const { return platform::FromUtf8(root_); }

  private:
    std::string root_;
};

void BM_RecursiveSearch(benchmark::State& state) {
    static Tree tree;
    Kestrin::IO::FileSearch search{tree.Root(), u"*", true};
    int64_t entries = 0;
    for (auto _ : state) {
        for (auto it = search.begin(); it != search.end(); it.MoveNext()) ++entries;
    }
    state.SetItemsProcessed(entries);
}
BENCHMARK(BM_RecursiveSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
