// What the file filter adds to file opens: two memory file systems of the bench's own
// (private mount namespace), one watched by vfsflt with a scanner process that reads each
// file's first 4 KiB through the handed descriptor and calls it clean, one not watched.
// Printed per case: the time on the unwatched and the watched file system and the
// difference, for an open of a small file never seen, an open of a known clean file, cat
// of a 4 MiB file never seen, and tar -x of 10,000 small files.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fsfilter/protocol.h"
#include "platform/testing/spawn.h"
#include "support/private_tmpfs.h"

namespace {

using namespace fsfilter;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kSmallFiles = 2000;
constexpr int kCachedOpens = 20000;
constexpr int kLargeFiles = 5;
constexpr int kTarFiles = 10000;

int ConnectPort(PortKind kind) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = PortPath(kind);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    std::array<std::u16string, 5> paths{u"/nonexistent-onaccess-a", u"/nonexistent-onaccess-b",
                                        u"/nonexistent-onaccess-c", u"/nonexistent-onaccess-d",
                                        u"/nonexistent-onaccess-e"};
    Record connect{uint32_t(Tag::Connect), 0, 0,
                   EncodeConnectContext({static_cast<uint32_t>(kind), paths})};
    Record result;
    int passed = -1;
    if (SendRecord(fd, connect) != 0 || ReceiveRecord(fd, &result, &passed) != 0 || result.status != 0)
        return -1;
    return fd;
}

// The scanner: a child process, so that the bench's own opens are held. Signals `ready`
// once connected and serves until the daemon goes.
pid_t StartScanner() {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    // The scanner runs without an exec: safe only while the bench has no other thread.
    pid_t child = testing_support::ForkSingleThreaded();
    if (child < 0) return -1;
    if (child != 0) {
        ::close(ready[1]);
        char byte = 0;
        bool ok = ::read(ready[0], &byte, 1) == 1 && byte == 1;
        ::close(ready[0]);
        return ok ? child : -1;
    }
    ::close(ready[0]);
    int scan = ConnectPort(PortKind::Scan);
    int abort = ConnectPort(PortKind::Abort);
    char byte = scan >= 0 && abort >= 0 ? 1 : 0;
    [[maybe_unused]] ssize_t rc = ::write(ready[1], &byte, 1);
    Record record;
    int fd = -1;
    uint64_t id = 0;
    char buffer[4096];
    while (ReceiveRecord(scan, &record, &fd) == 0) {
        auto message = DecodeScanMessage(record.body);
        if (record.tag != uint32_t(Tag::Message) || !message) continue;
        SendRecord(scan, {uint32_t(Tag::Reply), 0, record.id, {1, 0, 0, 0}});
        auto section = EncodeCommand({1, message->scanId, 1, 0});
        SendRecord(scan, {uint32_t(Tag::Command), 0, ++id, {section.begin(), section.end()}});
        Record result;
        int file = -1;
        if (ReceiveRecord(scan, &result, &file) != 0 || file < 0) continue;
        [[maybe_unused]] ssize_t got = ::pread(file, buffer, sizeof buffer, 0);
        ::close(file);
        auto verdict = EncodeCommand({2, message->scanId, 1, 2});
        SendRecord(scan, {uint32_t(Tag::Command), 0, ++id, {verdict.begin(), verdict.end()}});
        ReceiveRecord(scan, &result, &file);
    }
    ::_exit(0);
}

void WriteFile(const std::string& path, size_t size) {
    std::string bytes(size, 'a');
    for (size_t i = 0; i < size; i += 97) bytes[i] = char('a' + i % 26);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    [[maybe_unused]] ssize_t rc = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Microseconds per open and close of each file.
double OpenEach(const std::vector<std::string>& files) {
    auto start = Clock::now();
    for (const std::string& file : files) ::close(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return Seconds(Clock::now() - start) * 1e6 / double(files.size());
}

double OpenSame(const std::string& file, int times) {
    ::close(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto start = Clock::now();
    for (int i = 0; i < times; ++i) ::close(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return Seconds(Clock::now() - start) * 1e6 / times;
}

double Run(const std::string& command) {
    auto start = Clock::now();
    int rc = std::system(command.c_str());
    double seconds = Seconds(Clock::now() - start);
    if (rc != 0) std::printf("  (command failed: %s)\n", command.c_str());
    return seconds;
}

void Print(const char* what, double off, double on, const char* unit) {
    std::printf("%-40s off %10.2f %s   on %10.2f %s   added %10.2f %s\n", what, off, unit, on, unit,
                on - off, unit);
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::puts("onaccess bench: needs root (mounts, fanotify); skipped");
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    fsfilter_testing::PrivateTmpfs watched;
    if (!watched.Failure().empty()) {
        std::printf("onaccess bench: %s; skipped\n", watched.Failure().c_str());
        return 0;
    }
    const std::string off = watched.Root() + "/onaccess-off";
    fs::create_directories(off);
    if (::mount("onaccess-off", off.c_str(), "tmpfs", 0, "size=256m") != 0) {
        std::puts("onaccess bench: the second tmpfs cannot be mounted; skipped");
        return 0;
    }
    const std::string on = watched.Mount();
    ::mount(nullptr, on.c_str(), nullptr, MS_REMOUNT, "size=256m");

    // Files that no scan has seen: made before the daemon starts.
    std::vector<std::string> smallOn, smallOff, largeOn, largeOff, unanswered;
    for (int i = 0; i < kSmallFiles; ++i) {
        unanswered.push_back(on + "/unanswered" + std::to_string(i));
        WriteFile(unanswered.back(), 300);
        smallOn.push_back(on + "/small" + std::to_string(i));
        smallOff.push_back(off + "/small" + std::to_string(i));
        WriteFile(smallOn.back(), 300);
        WriteFile(smallOff.back(), 300);
    }
    for (int i = 0; i < kLargeFiles; ++i) {
        largeOn.push_back(on + "/large" + std::to_string(i));
        largeOff.push_back(off + "/large" + std::to_string(i));
        WriteFile(largeOn.back(), 4 << 20);
        WriteFile(largeOff.back(), 4 << 20);
    }
    WriteFile(on + "/cached", 300);
    WriteFile(off + "/cached", 300);
    const std::string tree = watched.Root() + "/tree";
    fs::create_directories(tree + "/t");
    for (int i = 0; i < kTarFiles; ++i) WriteFile(tree + "/t/f" + std::to_string(i), 200);
    const std::string archive = watched.Root() + "/tree.tar";
    Run("tar -cf '" + archive + "' -C '" + tree + "' t");

    fsfilter_testing::DaemonProcess daemon;
    if (!daemon.Start(VFSFLT_PROGRAM, watched.Root(), on)) {
        std::puts("onaccess bench: vfsflt did not start; skipped");
        return 0;
    }
    // With no scanner connected the daemon lets each open go at once: the kernel's round
    // trip through the daemon alone.
    const double daemonOnly = OpenEach(unanswered);
    pid_t scanner = StartScanner();
    if (scanner < 0) {
        std::puts("onaccess bench: the scanner did not connect; skipped");
        return 0;
    }
    std::printf("vfsflt with a scanner that reads 4 KiB and answers clean (shared machine: figures vary)\n");
    const double neverSeenOff = OpenEach(smallOff);
    Print("open, no scanner connected", neverSeenOff, daemonOnly, "us");
    Print("open of a 300-byte file never seen", neverSeenOff, OpenEach(smallOn), "us");
    Print("open of a known clean file", OpenSame(off + "/cached", kCachedOpens),
          OpenSame(on + "/cached", kCachedOpens), "us");
    double catOff = 0, catOn = 0;
    for (int i = 0; i < kLargeFiles; ++i) {
        catOff += Run("cat '" + largeOff[i] + "' > /dev/null");
        catOn += Run("cat '" + largeOn[i] + "' > /dev/null");
    }
    Print("cat of a 4 MiB file never seen", catOff * 1e3 / kLargeFiles, catOn * 1e3 / kLargeFiles, "ms");
    const double tarOff = Run("tar -xf '" + archive + "' -C '" + off + "'");
    const double tarOn = Run("tar -xf '" + archive + "' -C '" + on + "'");
    Print("tar -x of 10,000 files of 200 bytes", tarOff, tarOn, "s ");

    daemon.Kill(SIGTERM);
    daemon.Wait();
    int status = 0;
    ::waitpid(scanner, &status, 0);
    ::umount2(off.c_str(), MNT_DETACH);
    fs::remove_all(tree);
    return 0;
}
