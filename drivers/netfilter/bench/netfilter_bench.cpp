// Candidate packets per second through the network filter daemon, in two network
// namespaces of its own (198.18.0.1 -> 198.18.0.2 over a veth pair): a UDP sender sends
// DNS-sized datagrams to port 53 (bounded count and time), a reader keeps many RECV
// requests pending and hands every packet back with SEND at once. Runs with one queue and
// with the queue spread over the CPUs; a run without the daemon gives the sender's own rate.
// Needs root; prints figures, asserts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/protocol.h"
#include "platform/testing/private_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace netfilter;

constexpr int kMaxPackets = 2000000;
constexpr auto kSendTime = 3s;
constexpr int kPendingReads = 512;

std::string ns;

struct Figures {
    double seconds = 0;
    long sent = 0, candidates = 0, delivered = 0;
};

// Sends until the count or the time runs out; counts what the peer receives meanwhile.
Figures Blast(int sender, int receiver, const std::function<long()>& candidates) {
    Figures f;
    std::atomic<bool> sending{true};
    std::atomic<long> delivered{0};
    std::thread counter([&] {
        char buffer[64];
        pollfd p{receiver, POLLIN, 0};
        while (true) {
            if (::poll(&p, 1, 300) <= 0) {
                if (!sending) break;
                continue;
            }
            while (::recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++delivered;
        }
    });
    sockaddr_in to{AF_INET, htons(53), {inet_addr("198.18.0.2")}, {}};
    char query[40] = "bench-query-with-a-dns-sized-body";
    auto start = Clock::now();
    while (f.sent < kMaxPackets && Clock::now() - start < kSendTime) {
        if (::sendto(sender, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++f.sent;
    }
    sending = false;
    counter.join();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.candidates = candidates ? candidates() : 0;
    f.delivered = delivered;
    return f;
}

struct Daemon {
    pid_t pid = -1;
    std::string root, device;
    Daemon(const std::string& rootFolder, int queues) : root(rootFolder), device(rootFolder + "/vnetflt.device") {
        ::unlink(device.c_str());
        // Made before the fork: the child of a process with threads may not allocate (nor
        // search PATH).
        const std::string q = std::to_string(queues);
        const char* ip = "/usr/sbin/ip";
        for (const char* place : {"/usr/bin/ip", "/bin/ip", "/sbin/ip"})
            if (::access(place, X_OK) == 0) ip = place;
        pid = ::fork();
        if (pid == 0) {
            ::execl(ip, "ip", "netns", "exec", ns.c_str(), VNETFLT_PROGRAM, "--socket", device.c_str(),
                    "--queues", q.c_str(), nullptr);
            ::_exit(127);
        }
        struct stat st {};
        for (auto end = Clock::now() + 10s; ::stat(device.c_str(), &st) != 0 && Clock::now() < end;)
            std::this_thread::sleep_for(5ms);
    }
    ~Daemon() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// The reader: pending RECVs, every packet handed back at once. Returns packets read.
struct Reader {
    int fd = -1;
    uint32_t nextId = 1;
    std::set<uint32_t> reads;
    std::atomic<long> packets{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    bool Issue(ControlCode code, uint8_t selector, uint64_t argument, std::vector<uint8_t> data, uint32_t length,
                 const std::array<uint8_t, kAddressSize>& address = {}) {
        netfilter::Request r;
        r.code = uint32_t(code);
        r.id = nextId++;
        r.bufferLength = length;
        r.header = EncodeHeader({kHeaderMagic, kHeaderVersion, selector, argument});
        r.address = address;
        r.data = std::move(data);
        if (code == ControlCode::Recv) reads.insert(r.id);
        auto bytes = EncodeRequest(r);
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    bool Call(ControlCode code, uint8_t selector, uint64_t argument, std::vector<uint8_t> data = {}) {
        uint32_t length = uint32_t(data.size());
        if (!Issue(code, selector, argument, std::move(data), length)) return false;
        std::vector<uint8_t> buffer(kAnswerPrefix + kMaxPacket);
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        auto answer = got > 0 ? DecodeAnswer(std::span(buffer.data(), size_t(got))) : std::nullopt;
        return answer && answer->status == Status::Success;
    }
    bool Open(const std::string& device) {
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, device.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        auto program = EncodeProgram(std::vector<Instruction>{{54, 0, 129, 130, {53, 0, 0, 0}}});
        return Call(ControlCode::SetParam, 0, 8192) && Call(ControlCode::StartFilter, 0, 0, program);
    }
    void Start() {
        for (int i = 0; i < kPendingReads; ++i) Issue(ControlCode::Recv, 0, 1, {}, kMaxPacket);
        thread = std::thread([this] {
            std::vector<uint8_t> buffer(kAnswerPrefix + kMaxPacket);
            pollfd p{fd, POLLIN, 0};
            while (!stop) {
                if (::poll(&p, 1, 100) <= 0) continue;
                ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got <= 0) continue;
                auto answer = DecodeAnswer(std::span(buffer.data(), size_t(got)));
                if (!answer || !reads.erase(answer->id) || answer->status != Status::Success) continue;
                ++packets;
                Issue(ControlCode::Send, 0, 1, std::move(answer->data), answer->byteCount, answer->address);
                Issue(ControlCode::Recv, 0, 1, {}, kMaxPacket);
            }
        });
    }
    ~Reader() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
};

void Print(const char* what, const Figures& f) {
    std::printf("%-34s sent %8ld (%7.0f/s)  through the reader %8ld (%7.0f/s)  delivered %8ld\n", what, f.sent,
                f.sent / f.seconds, f.candidates, f.candidates / f.seconds, f.delivered);
}

}  // namespace

int main() {
    if (geteuid() != 0) {
        std::puts("netfilter bench: needs root (network namespaces); skipped");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    char folder[] = "/tmp/vnfbenchXXXXXX";
    if (!::mkdtemp(folder)) return 1;
    testing_support::VethPair pair("vnfbench");
    bool ok = pair.Make() == testing_support::VethPair::Made::kReady;
    ns = pair.A();
    if (ok) {
        int sender = testing_support::VethPair::UdpSocketIn(pair.A());
        int receiver = testing_support::VethPair::UdpSocketIn(pair.B());
        sockaddr_in local{AF_INET, htons(53), {inet_addr("198.18.0.2")}, {}};
        ::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local);
        int size = 64 << 20;
        ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        // Held packets count against the sender's buffer: room for many in flight.
        ::setsockopt(sender, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
        std::printf("UDP to port 53, up to %d datagrams or %lld s per run (shared machine: figures vary)\n",
                    kMaxPackets, (long long)std::chrono::seconds(kSendTime).count());
        Print("no daemon", Blast(sender, receiver, {}));
        for (int queues : {1, 4}) {
            Daemon daemon(folder, queues);
            Reader reader;
            if (!reader.Open(daemon.device)) {
                std::printf("queues %d: the daemon did not start the filter\n", queues);
                continue;
            }
            reader.Start();
            std::string label = "daemon, " + std::to_string(queues) + (queues == 1 ? " queue" : " queues (cpu fanout)");
            Print(label.c_str(), Blast(sender, receiver, [&] { return reader.packets.load(); }));
        }
        ::close(sender);
        ::close(receiver);
    } else {
        std::printf("netfilter bench: the namespaces could not be made: %s\n", pair.Why().c_str());
    }
    ::rmdir(folder);
    return ok ? 0 : 1;
}
