// What the judge's names stage costs a real-time open before it: reading the open's name
// through its descriptor (as the file filter's reader did for every open), against asking
// the mount table whether any rule may name a file on the open's mount (twenty exclusion
// rows and the product's folders): /0 none on that mount (the name is skipped), /1 one
// folder row on it too (the name is read after the answer, as on the root mount). The
// file lies on a tmpfs of the bench's own when it may mount one (root, a private mount
// namespace), else in $TMPDIR.
//
//   bench_velnor_judging_named_mounts_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fsreader/open_reader.h"
#include "platform/text.h"
#include "velnor/judging/file_open.h"
#include "named_mounts.h"

namespace {

using namespace Velnor::Judging;
namespace fs = std::filesystem;

struct World {
    fs::path dir;
    bool mounted = false;
    int fd = -1;
    struct statx status {};
    std::shared_ptr<const ExclusionList::Rows> rows, rowsOnIt;
    NamedMounts mounts{{u"/opt/velnor/bin"}};

    World() {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp ? tmp : "/tmp") / ("velnor-names-bench-" + std::to_string(getpid()));
        fs::create_directories(dir);
        mounted = ::unshare(CLONE_NEWNS) == 0 &&
                  ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  ::mount("names-bench", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
        const fs::path file = dir / "home" / "user" / "projects" / "source" / "module.cpp";
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "int main() {}\n";
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        StatDescriptor(fd, status);
        ExclusionList::Rows list;
        for (int i = 0; i < 20; ++i)
            list.push_back({u"/srv/excluded" + platform::FromUtf8(std::to_string(i)) + u"/", 0, u""});
        rows = std::make_shared<const ExclusionList::Rows>(list);
        list.push_back({platform::FromUtf8((dir / "excluded").string() + "/"), 0, u""});
        rowsOnIt = std::make_shared<const ExclusionList::Rows>(std::move(list));
    }
    ~World() {
        ::close(fd);
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
        fs::remove_all(dir);
    }
};

World& TheWorld() {
    static World world;
    return world;
}

void BM_ReadTheName(benchmark::State& state) {
    const int fd = TheWorld().fd;
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::FromUtf8(fsreader::OpenReader::NameOf(fd).value_or("")));
    }
}
BENCHMARK(BM_ReadTheName)->Threads(1)->Threads(3)->UseRealTime();

void BM_AskTheMountTable(benchmark::State& state) {
    World& world = TheWorld();
    const auto& rows = state.range(0) == 0 ? world.rows : world.rowsOnIt;
    bool named = false;
    for (auto _ : state) {
        named = world.mounts.MayName(world.status.stx_mnt_id, u"/var/lib/velnor", rows);
        benchmark::DoNotOptimize(named);
    }
    state.SetLabel(std::string(world.mounted ? "own tmpfs" : "no mount of its own") +
                   (named ? ", name read" : ", no name read"));
}
BENCHMARK(BM_AskTheMountTable)->Arg(0)->Arg(1)->Threads(1)->Threads(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    TheWorld();  // before the benchmark's threads: a mount namespace is made by one thread
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
