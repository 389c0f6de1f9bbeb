#include "platform/testing/private_network.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {

std::string Why(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Runs a shell command; its exit status (-1 when it did not end normally), with what it
// wrote to either stream in `output`.
int Run(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        output = Why("popen");
        return -1;
    }
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Brings the loopback interface of the caller's network namespace up.
bool LoopbackUp(std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Why("socket");
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP;
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!up) error = Why("bringing lo up");
    ::close(fd);
    return up;
}

}  // namespace

PrivateNetwork::PrivateNetwork() {
    // The namespace is made on a thread of its own: the network namespace belongs to the
    // thread, so the test's own threads stay in the machine's.
    std::thread([this] {
        if (::unshare(CLONE_NEWNET) != 0) {
            error_ = Why("unshare(CLONE_NEWNET)");
            return;
        }
        const int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error_ = Why("opening the namespace");
            return;
        }
        struct stat identity {};
        if (::fstat(fd, &identity) != 0 || !LoopbackUp(error_)) {
            if (error_.empty()) error_ = Why("fstat");
            ::close(fd);
            return;
        }
        device_ = identity.st_dev;
        inode_ = identity.st_ino;
        fd_ = fd;
    }).join();
}

PrivateNetwork::~PrivateNetwork() {
    if (fd_ < 0) return;
    KillAll();
    ::close(fd_);
}

bool PrivateNetwork::Enter() const noexcept { return fd_ >= 0 && ::setns(fd_, CLONE_NEWNET) == 0; }

void PrivateNetwork::RunInside(const std::function<void()>& work) const {
    std::thread([&] {
        if (Enter()) work();
    }).join();
}

std::vector<pid_t> PrivateNetwork::Processes() const {
    std::vector<pid_t> found;
    if (fd_ < 0) return found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        struct stat ns {};
        const std::string path = std::string("/proc/") + entry->d_name + "/ns/net";
        if (::stat(path.c_str(), &ns) == 0 && ns.st_dev == device_ && ns.st_ino == inode_)
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

bool PrivateNetwork::WaitEmpty(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Processes().empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void PrivateNetwork::KillAll() const {
    // Again on each round: a process guarded by a daemon in the namespace refuses the
    // signal until the guard has gone. A process that has ended has left the namespace,
    // whether its parent has waited for it yet or not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::vector<pid_t> left = Processes();
        if (left.empty() || std::chrono::steady_clock::now() > deadline) return;
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string PrivateNetwork::EndLeftovers(std::chrono::milliseconds limit) const {
    if (WaitEmpty(limit)) return "";
    std::ostringstream text;
    for (pid_t pid : Processes()) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (char& c : command) {
            if (c == '\0') c = ' ';
        }
        text << pid << ": " << command << "\n";
    }
    KillAll();
    return text.str();
}

VethPair::VethPair(const std::string& stem)
    : a_(stem + "a" + std::to_string(::getpid())), b_(stem + "b" + std::to_string(::getpid())) {}

VethPair::~VethPair() {
    if (!added_) return;
    std::string ignored;
    Run("ip netns del " + a_, ignored);
    Run("ip netns del " + b_, ignored);
}

bool VethPair::Step(const std::string& command) {
    std::string output;
    if (Run(command, output) == 0) return true;
    why_ = command + ": " + (output.empty() ? std::string("failed") : output);
    while (!why_.empty() && why_.back() == '\n') why_.pop_back();
    return false;
}

VethPair::Made VethPair::Make() {
    // Only a kernel built without them lacks the namespace files of a process.
    if (::access("/proc/self/ns/net", F_OK) != 0) {
        why_ = "the kernel has no network namespaces";
        return Made::kUnsupported;
    }
    if (!Step("ip netns add " + a_)) return Made::kFailed;
    added_ = true;
    if (!Step("ip netns add " + b_)) return Made::kFailed;
    if (!Step("ip -n " + a_ + " link add va type veth peer name vb netns " + b_)) {
        // What the kernel answers for a link kind it has no driver for (and cannot load).
        const bool unknown = why_.find("Unknown device type") != std::string::npos ||
                             why_.find("Operation not supported") != std::string::npos;
        if (!unknown) return Made::kFailed;
        why_ = "the kernel has no veth links (" + why_ + ")";
        return Made::kUnsupported;
    }
    const bool up = Step("ip -n " + a_ + " addr add 198.18.0.1/24 dev va") &&
                    Step("ip -n " + b_ + " addr add 198.18.0.2/24 dev vb") &&
                    Step("ip -n " + a_ + " link set va up") && Step("ip -n " + a_ + " link set lo up") &&
                    Step("ip -n " + b_ + " link set vb up") && Step("ip -n " + b_ + " link set lo up");
    return up ? Made::kReady : Made::kFailed;
}

int VethPair::UdpSocketIn(const std::string& ns) {
    int fd = -1;
    std::thread([&] {
        const int ns_fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (ns_fd >= 0) ::close(ns_fd);
    }).join();
    return fd;
}

}  // namespace testing_support
