// What users' archives may make the service hold: two users with four on-demand scans each
// of a small gzip that expands, tar within tar, to gigabytes. Every scan's archives share one
// budget, and the memory files of all of them one bound for the process; the service's
// memory stays within that bound above what it held before, and it is never killed.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "platform/testing/entry_point.h"
#include "support/scan_worker_session.h"

namespace {

using namespace scan_worker_session;
using namespace std::chrono_literals;

constexpr const char* kArchive = "VELNOR_TEST_ARCHIVE";
constexpr uid_t kUsers[] = {65534, 65533};
constexpr int kTasksPerUser = 4;

// What the service's extraction may hold above its idle memory (docs/scan-bounds.md): the
// memory files of all archive scans (at most 1 GiB), the members kept in buffers (64 MiB),
// and the buffers of the scanning threads and of the 7-Zip handlers.
constexpr uint64_t kMemoryFilesBound = 1ull << 30;
constexpr uint64_t kExtractionBound = kMemoryFilesBound + (64ull << 20) + (192ull << 20);
// A service built with the address sanitizer also holds what its allocator keeps freed
// (its quarantine, 256 MiB) and the shadow of what it holds.
#ifdef __SANITIZE_ADDRESS__
constexpr uint64_t kSanitizerMemory = (256ull << 20) + (kExtractionBound >> 3);
#else
constexpr uint64_t kSanitizerMemory = 0;
#endif

// A gzip of a tar nesting four more tars, the innermost holding `zeros` bytes of zeros: a
// megabyte on disk, about `zeros` bytes at each level.
void WriteNestedGzip(const fs::path& path, uint64_t zeros) {
    const std::string script = R"PY(
import sys, zlib
path, zeros = sys.argv[1], int(sys.argv[2])
def header(name, size):
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    h[100:108] = b"0000644\0"; h[108:116] = b"0000000\0"; h[116:124] = b"0000000\0"
    h[124:136] = f"{size:011o}\0".encode(); h[136:148] = b"00000000000\0"
    h[148:156] = b"        "; h[156:157] = b"0"; h[257:265] = b"ustar\x0000"
    h[148:156] = f"{sum(h):06o}\0 ".encode()
    return bytes(h)
sizes = [zeros]
for _ in range(5): sizes.append(512 + sizes[-1] + 1024)
names = ["zeros"] + [f"level{i}.tar" for i in range(5, 1, -1)]
def gz(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()
block = 16 << 20
with open(path, "wb") as out:
    out.write(gz(b"".join(header(names[i], sizes[i]) for i in range(4, -1, -1))))
    chunk = gz(bytes(block))
    for _ in range(zeros // block): out.write(chunk)
    out.write(gz(bytes(1024 * 5)))
)PY";
    const fs::path generator = path.parent_path() / "nested.py";
    Put(generator, script);
    testing_support::RunCommand("python3 '" + generator.string() + "' '" + path.string() + "' " +
                                std::to_string(zeros));
    ASSERT_TRUE(fs::exists(path)) << "python3 made no archive";
}

struct Held {
    uint64_t all = 0;          // pages and memory files
    uint64_t memoryFiles = 0;  // memory files alone
};

// The memory the process holds: its anonymous and file pages, and its memory files whole
// (mapped or not; their mapped pages are not counted twice, nor a file open twice).
Held HeldMemory(pid_t pid) {
    uint64_t held = 0;
    uint64_t memoryFiles = 0;
    std::set<ino_t> files;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:") || line.starts_with("RssFile:")) {
            held += std::stoull(line.substr(line.find(':') + 1)) * 1024;
        }
    }
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(fds.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string fd = fds + "/" + entry->d_name;
            char target[256] = {};
            if (::readlink(fd.c_str(), target, sizeof target - 1) <= 0) continue;
            if (!std::string_view(target).starts_with("/memfd:")) continue;
            struct stat st {};
            if (::stat(fd.c_str(), &st) == 0 && files.insert(st.st_ino).second) {
                memoryFiles += uint64_t(st.st_blocks) * 512;
            }
        }
        ::closedir(dir);
    }
    return {held + memoryFiles, memoryFiles};
}

// The half of the test a user runs: four on-demand scans of the archive, started at once.
ENTRY_POINT(ArchiveUser, StartsFourScansOfTheArchive) {
    const char* archive = std::getenv(kArchive);
    ASSERT_NE(archive, nullptr);
    Client client(false);
    ASSERT_TRUE(client.Connect());
    for (int i = 0; i < kTasksPerUser; ++i) {
        ServiceScanFilesRequest request;
        request.Paths.push_back(platform::FromUtf8(archive));
        request.TaskName = u"archive scan";
        const auto reply = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(request));
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->TaskId, 0);
    }
}

TEST_F(ScanWorkerTest, UsersArchivesKeepTheServiceWithinItsMemoryBound) {
    const fs::path archive = fs::path(work_) / "nested.tar.gz";
    WriteNestedGzip(archive, 128ull << 20);
    ASSERT_FALSE(HasFailure());
    ::chmod(archive.c_str(), 0644);
    ASSERT_TRUE(client_.Synchronize());

    const pid_t service = ServicePid();
    ASSERT_GT(service, 0);
    const uint64_t before = HeldMemory(service).all;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{before};
    std::atomic<uint64_t> peakFiles{0};
    std::thread sampler([&] {
        while (!done) {
            const Held held = HeldMemory(service);
            peak = std::max(peak.load(), held.all);
            peakFiles = std::max(peakFiles.load(), held.memoryFiles);
            std::this_thread::sleep_for(5ms);  // a sampling interval, not a wait for a state
        }
    });

    for (const uid_t user : kUsers) {
        testing_support::SpawnOptions options;
        options.environment = {{kArchive, archive.string()}, {"VELNOR_ROOT", root_}};
        options.uid = user;
        options.gid = user;
        EXPECT_EQ(testing_support::Spawn(testing_support::EntryPointCommand(
                                             "ArchiveUser.StartsFourScansOfTheArchive", options),
                                         options)
                      .Wait(60s),
                  0);
    }
    // Each task ends once, with the archive scanned (whole, or as far as the bounds let).
    int ends = 0;
    int scanned = 0;
    client_.EventsUntil(
        [&](const ServiceEvent& event) {
            if (event.Kind == EK::FileEnd) ++scanned;
            if (event.Kind == EK::TaskEnd) ++ends;
            return ends == int(std::size(kUsers)) * kTasksPerUser;
        },
        300s);
    done = true;
    sampler.join();
    EXPECT_EQ(ends, int(std::size(kUsers)) * kTasksPerUser);
    EXPECT_EQ(scanned, ends);
    EXPECT_LE(peakFiles.load(), kMemoryFilesBound);
    EXPECT_LE(peak - before, kExtractionBound + kSanitizerMemory)
        << "before " << (before >> 20) << " MiB, at most " << (peak >> 20) << " MiB";
    // The same service answers, never killed and started again.
    EXPECT_EQ(ServicePid(), service);
    EXPECT_TRUE(SignaturesLoaded(client_));
    std::printf("service memory: %llu MiB before, at most %llu MiB (memory files at most %llu MiB) "
                "while users' archives were scanned\n",
                static_cast<unsigned long long>(before >> 20),
                static_cast<unsigned long long>(peak >> 20),
                static_cast<unsigned long long>(peakFiles >> 20));
}

}  // namespace
