// Two network namespaces of a test's own, joined by a veth pair: "va" 198.18.0.1/24 in the
// first, "vb" 198.18.0.2/24 in the second. Removed (with everything in them: links, rules)
// when the object goes. Needs root; nothing touches the machine's own namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace netfilter_testing {

inline int Shell(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NetnsPair {
public:
    explicit NetnsPair(const std::string& stem)
        : a_(stem + "a" + std::to_string(getpid())), b_(stem + "b" + std::to_string(getpid())) {}
    ~NetnsPair() {
        if (!made_) return;
        Shell("ip netns del " + a_);
        Shell("ip netns del " + b_);
    }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // False when the namespaces or the link cannot be made.
    bool Make() {
        if (Shell("ip netns add " + a_) != 0) return false;
        made_ = true;
        return Shell("ip netns add " + b_) == 0 &&
               Shell("ip -n " + a_ + " link add va type veth peer name vb netns " + b_) == 0 &&
               Shell("ip -n " + a_ + " addr add 198.18.0.1/24 dev va") == 0 &&
               Shell("ip -n " + b_ + " addr add 198.18.0.2/24 dev vb") == 0 &&
               Shell("ip -n " + a_ + " link set va up && ip -n " + a_ + " link set lo up") == 0 &&
               Shell("ip -n " + b_ + " link set vb up && ip -n " + b_ + " link set lo up") == 0;
    }
    bool Made() const { return made_; }
    const std::string& A() const { return a_; }
    const std::string& B() const { return b_; }

    // A UDP socket of namespace ns, made on a thread that joined it; -1 on failure.
    static int UdpSocketIn(const std::string& ns) {
        int fd = -1;
        std::thread([&] {
            int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (nsFd >= 0) ::close(nsFd);
        }).join();
        return fd;
    }

private:
    std::string a_, b_;
    bool made_ = false;
};

}  // namespace netfilter_testing
