// The two programs of the end-to-end web filter benchmark (web_filter_e2e_bench.sh), run
// inside the client's network namespace:
//
//   dns_load_bench load --server IP --in-flight N --queries N --names FORMAT
//                       [--random N] [--mark] [--timeout MS] [--spacing US] [--threads N]
//     sends N queries for names made from FORMAT (one %u: the query's number, or with
//     --random N a number drawn below N), N in flight; --mark gives the sockets the network
//     filter's firewall mark, so that its chains let them pass unqueued; --spacing sends (one
//     in flight) a query every US microseconds, as a desktop's queries come, instead of back
//     to back. Back to back, the queries in flight are shared among --threads threads (4 by
//     default, at most one per query in flight), each with a socket of its own that keeps its
//     share in flight, telling answers apart by their ids, and sends and reads them a batch
//     per system call (sendmmsg, recvmmsg): one socket and one thread per query in flight
//     topped out far below what a resolver with no filter answers, and so flattered every
//     filter measured with it. Prints one line:
//       qps=Q p50=US p99=US answered=N lost=N forged=N seconds=S
//
//   dns_load_bench respond --queue N [--read]
//     the trivial NFQUEUE responder: accepts every packet of queue N, reading packets a
//     batch per system call and answering each batch with one batch verdict, until SIGTERM.
//     With --read, the least a filter does: it reads each packet whole, takes the query's
//     name out, digests it (MD5) and looks the digest up among those of 1,000,000 names
//     (a sorted table), then accepts the batch the same way.
//
//   dns_load_bench answer --address IP [--threads N]
//     a resolver that answers every A query at once with the address IP, from N threads (4
//     by default) on sockets of one port (SO_REUSEPORT), a batch per system call, until
//     SIGTERM: the server of the runs that measure a filter at full rate, where a real
//     resolver (dnsmasq, one thread) would be the bottleneck instead.
//
//   dns_load_bench busy
//     loads the machine with twice as many spinning processes as processors, until SIGTERM.
//
//   dns_load_bench spent PID...
//     prints what every thread of the processes spent so far, summed:
//       ns=N runs=N sleeps=N
//     (time on a processor, times put on one, voluntary switches: see cpu_ticks.h).
// The C library's network headers before the kernel's (linux/netfilter.h would define
// in_addr first).
#include "../tests/support/dns_load.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
}

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/device_daemon.h"
#include "platform/testing/cpu_ticks.h"
#include "platform/testing/generated_load.h"

namespace {

volatile sig_atomic_t stopped = 0;

int Usage() {
    std::fputs("usage: dns_load_bench load --server IP --in-flight N --queries N --names FORMAT"
               " [--random N] [--mark] [--timeout MS] [--spacing US] [--threads N]\n"
               "       dns_load_bench respond --queue N [--read]\n"
               "       dns_load_bench answer --address IP [--threads N]\n"
               "       dns_load_bench busy\n"
               "       dns_load_bench spent PID...\n",
               stderr);
    return 2;
}

using Clock = std::chrono::steady_clock;

// One thread's share of a back-to-back run: `slots` queries kept in flight on one connected
// socket. A query's id is its slot in the low bits and the slot's count of queries in the
// high bits, so that an answer finds its slot and a late answer to an earlier query of the
// slot (one that timed out) is told apart from the answer awaited.
class Lane {
  public:
    Lane(const netfilter_testing::DnsLoadOptions& options, size_t slots, std::atomic<size_t>& claimed,
         const std::function<std::string(size_t, std::minstd_rand&)>& name)
        : options_(options), claimed_(claimed), name_(name), slots_(slots), generator_(std::random_device{}()) {
        while ((size_t{1} << slotBits_) < slots) ++slotBits_;
        for (Slot& s : slots_) s.query.reserve(300);
    }

    // Runs the share until the run's queries are all claimed and the lane's answered or lost.
    bool Run(int fd, Clock::time_point start) {
        fd_ = fd;
        result_.latencies.reserve(options_.queries / 2);
        for (size_t i = 0; i < slots_.size(); ++i) Claim(i);
        Flush();
        std::vector<std::array<uint8_t, 1500>> buffers(kBatch);
        std::array<iovec, kBatch> iov{};
        std::array<mmsghdr, kBatch> headers{};
        for (size_t i = 0; i < kBatch; ++i) {
            iov[i] = {buffers[i].data(), buffers[i].size()};
            headers[i].msg_hdr.msg_iov = &iov[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        auto lastSweep = Clock::now();
        while (busy_ > 0) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 10);
            const auto now = Clock::now();
            if (now - start > options_.limit) break;
            if (ready > 0) {
                const int got = ::recvmmsg(fd_, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
                for (int i = 0; i < got; ++i) Answered(buffers[size_t(i)].data(), headers[size_t(i)].msg_len, now);
            }
            // A slot whose query is lost goes on with the next: swept at most every few
            // milliseconds, since the time-out is long against the run's rate.
            if (ready <= 0 || now - lastSweep > std::chrono::milliseconds(5)) {
                lastSweep = now;
                for (size_t i = 0; i < slots_.size(); ++i)
                    if (slots_[i].busy && now - slots_[i].sent > options_.timeout) {
                        slots_[i].busy = false;
                        --busy_;
                        ++result_.lost;
                        Claim(i);
                    }
            }
            Flush();
        }
        for (Slot& s : slots_)
            if (s.busy) ++result_.lost;
        return true;
    }

    netfilter_testing::DnsLoadResult& Result() { return result_; }

  private:
    static constexpr size_t kBatch = 64;

    struct Slot {
        uint16_t id = 0;
        uint16_t round = 0;
        bool busy = false;
        Clock::time_point sent;
        std::vector<uint8_t> query;
    };

    void Answered(const uint8_t* m, size_t size, Clock::time_point now) {
        if (size < 12) return;
        const uint16_t id = uint16_t(m[0] << 8 | m[1]);
        const size_t index = id & ((1u << slotBits_) - 1);
        if (index >= slots_.size()) return;
        Slot& s = slots_[index];
        if (!s.busy || s.id != id) return;  // a late answer
        s.busy = false;
        --busy_;
        ++result_.answered;
        result_.latencies.push_back(std::chrono::duration<double, std::micro>(now - s.sent).count());
        uint8_t address[4];
        if (netfilter_testing::FirstAddress(m, size, address) && address[0] == 10) ++result_.forged;
        Claim(index);
    }

    // The slot's next query, if the run has one left: made now, sent at the next Flush.
    void Claim(size_t index) {
        const size_t number = claimed_.fetch_add(1, std::memory_order_relaxed);
        if (number >= options_.queries) return;
        Slot& s = slots_[index];
        s.id = uint16_t((uint32_t(++s.round) << slotBits_) | index);
        s.query = netfilter_testing::DnsQueryBytes(name_(number, generator_), s.id);
        s.busy = true;
        ++busy_;
        ++result_.sent;
        pending_.push_back(index);
    }

    // Sends the queries made since the last call, a batch per system call.
    void Flush() {
        size_t done = 0;
        while (done < pending_.size()) {
            const size_t count = std::min(kBatch, pending_.size() - done);
            std::array<iovec, kBatch> iov{};
            std::array<mmsghdr, kBatch> headers{};
            const auto now = Clock::now();
            for (size_t i = 0; i < count; ++i) {
                Slot& s = slots_[pending_[done + i]];
                s.sent = now;
                iov[i] = {s.query.data(), s.query.size()};
                headers[i].msg_hdr.msg_iov = &iov[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            const int sent = ::sendmmsg(fd_, headers.data(), unsigned(count), 0);
            if (sent <= 0) {
                // Not sent: the query counts as lost and its slot goes on at the next sweep
                // (a full socket buffer passes with the next answers).
                Slot& s = slots_[pending_[done]];
                s.busy = false;
                --busy_;
                ++result_.lost;
                Claim(pending_[done]);
                ++done;
                continue;
            }
            done += size_t(sent);
        }
        pending_.erase(pending_.begin(), pending_.begin() + long(std::min(done, pending_.size())));
    }

    const netfilter_testing::DnsLoadOptions& options_;
    std::atomic<size_t>& claimed_;
    const std::function<std::string(size_t, std::minstd_rand&)>& name_;
    std::vector<Slot> slots_;
    unsigned slotBits_ = 0;
    std::minstd_rand generator_;
    int fd_ = -1;
    size_t busy_ = 0;
    std::vector<size_t> pending_;
    netfilter_testing::DnsLoadResult result_;
};

// Back to back: the queries in flight shared among `threads` lanes.
netfilter_testing::DnsLoadResult RunLanes(const netfilter_testing::DnsLoadOptions& options, size_t threads,
                                          const std::function<std::string(size_t, std::minstd_rand&)>& name) {
    netfilter_testing::DnsLoadResult result;
    threads = std::clamp<size_t>(threads, 1, std::max<size_t>(1, options.inFlight));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    inet_pton(AF_INET, options.server.c_str(), &to.sin_addr);
    std::atomic<size_t> claimed{0};
    std::vector<std::unique_ptr<Lane>> lanes;
    std::vector<int> fds;
    for (size_t t = 0; t < threads; ++t) {
        const size_t slots = options.inFlight / threads + (t < options.inFlight % threads ? 1 : 0);
        const int fd = options.socket();
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (fd >= 0) ::close(fd);
            for (int f : fds) ::close(f);
            return result;
        }
        // Room for every answer of the lane's share and more while the thread is away.
        const int room = 1 << 21;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        fds.push_back(fd);
        lanes.push_back(std::make_unique<Lane>(options, slots, claimed, name));
    }
    const auto start = Clock::now();
    std::vector<std::thread> running;
    for (size_t t = 0; t < threads; ++t) running.emplace_back([&, t] { lanes[t]->Run(fds[t], start); });
    for (std::thread& t : running) t.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int f : fds) ::close(f);
    for (auto& lane : lanes) {
        auto& r = lane->Result();
        result.sent += r.sent;
        result.answered += r.answered;
        result.lost += r.lost;
        result.forged += r.forged;
        result.latencies.insert(result.latencies.end(), r.latencies.begin(), r.latencies.end());
    }
    std::sort(result.latencies.begin(), result.latencies.end());
    return result;
}

int Load(int argc, char** argv) {
    netfilter_testing::DnsLoadOptions options;
    std::string format = "q%u.test";
    unsigned random = 0;
    bool mark = false;
    size_t threads = 4;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--mark") {
            mark = true;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        std::string value = argv[++i];
        if (option == "--server") options.server = value;
        else if (option == "--in-flight") options.inFlight = std::stoul(value);
        else if (option == "--queries") options.queries = std::stoul(value);
        else if (option == "--names") format = value;
        else if (option == "--random") random = unsigned(std::stoul(value));
        else if (option == "--timeout") options.timeout = std::chrono::milliseconds(std::stoul(value));
        else if (option == "--spacing") options.spacing = std::chrono::microseconds(std::stoul(value));
        else if (option == "--threads") threads = std::stoul(value);
        else return Usage();
    }
    const std::function<std::string(size_t, std::minstd_rand&)> name = [&](size_t i, std::minstd_rand& generator) {
        char text[256];
        const unsigned n = random ? unsigned(generator() % random) : unsigned(i);
        std::snprintf(text, sizeof text, format.c_str(), n);
        return std::string(text);
    };
    std::minstd_rand generator{std::random_device{}()};
    options.name = [&](size_t i) { return name(i, generator); };
    options.socket = [mark] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        uint32_t value = netfilter::kInjectMark;
        if (fd >= 0 && mark) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value);
        return fd;
    };
    options.limit = std::chrono::minutes(5);
    auto r = options.spacing.count() > 0 ? netfilter_testing::RunDnsLoad(options) : RunLanes(options, threads, name);
    std::printf("qps=%.0f p50=%.1f p99=%.1f answered=%zu lost=%zu forged=%zu seconds=%.3f\n", r.QueriesPerSecond(),
                r.Percentile(0.5), r.Percentile(0.99), r.answered, r.lost, r.forged, r.seconds);
    return r.sent == options.queries ? 0 : 1;
}

using Digest = std::array<uint8_t, 16>;

// What the reading responder looks a name up in: the digests of 1,000,000 names, sorted.
struct Names {
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::vector<Digest> sorted;

    Digest Of(const char* name, size_t length) const {
        Digest digest{};
        unsigned int size = 0;
        EVP_DigestInit_ex2(context, md5, nullptr);
        EVP_DigestUpdate(context, name, length);
        EVP_DigestFinal_ex(context, digest.data(), &size);
        return digest;
    }
    bool Has(const char* name, size_t length) const {
        return std::binary_search(sorted.begin(), sorted.end(), Of(name, length));
    }
};

// The query's name (dotted, lower case) out of an IPv4 UDP DNS packet; empty when it holds
// none.
std::string QueryName(const uint8_t* packet, size_t size) {
    if (size < 20 || (packet[0] >> 4) != 4) return {};
    size_t at = size_t(packet[0] & 0x0f) * 4 + 8 + 12;  // IP header, UDP header, DNS header
    std::string name;
    while (at < size && packet[at] != 0) {
        const size_t label = packet[at++];
        if (label > 63 || at + label > size) return {};
        if (!name.empty()) name += '.';
        for (size_t i = 0; i < label; ++i) name += char(std::tolower(packet[at + i]));
        at += label;
    }
    return name;
}

struct Batch {
    uint32_t last = 0;              // the highest packet id read so far
    const Names* names = nullptr;   // reading: where each query's name is looked up
    size_t found = 0;               // names found: the look-up's result is used
};

int OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context) {
    auto& batch = *static_cast<Batch*>(context);
    if (auto* header = nfq_get_msg_packet_hdr(data)) batch.last = ntohl(header->packet_id);
    if (batch.names != nullptr) {
        unsigned char* payload = nullptr;
        const int size = nfq_get_payload(data, &payload);
        const std::string name = size > 0 ? QueryName(payload, size_t(size)) : std::string();
        if (!name.empty() && batch.names->Has(name.data(), name.size())) ++batch.found;
    }
    return 0;
}

int Respond(int argc, char** argv) {
    if ((argc != 4 && argc != 5) || std::string(argv[2]) != "--queue" ||
        (argc == 5 && std::string(argv[4]) != "--read"))
        return Usage();
    const uint16_t number = uint16_t(std::stoul(argv[3]));
    signal(SIGTERM, [](int) { stopped = 1; });
    signal(SIGINT, [](int) { stopped = 1; });
    Names names;
    Batch batch;
    if (argc == 5) {
        if (!names.md5 || !names.context) return 3;
        names.sorted.reserve(1000000);
        char name[32];
        for (unsigned i = 0; i < 1000000; ++i) {
            const int length = std::snprintf(name, sizeof name, "b%07u.test", i);
            names.sorted.push_back(names.Of(name, size_t(length)));
        }
        std::sort(names.sorted.begin(), names.sorted.end());
        batch.names = &names;
    }
    nfq_handle* nfq = nfq_open();
    if (!nfq) return 3;
    nfq_q_handle* queue = nfq_create_queue(nfq, number, &OnPacket, &batch);
    if (!queue) return 3;
    if (batch.names != nullptr) {
        nfq_set_mode(queue, NFQNL_COPY_PACKET, 0xffff);
    } else {
        nfq_set_mode(queue, NFQNL_COPY_META, 0);
    }
    nfq_set_queue_maxlen(queue, 65536);
    const int fd = nfq_fd(nfq);
    constexpr size_t kBatch = 64, kRoom = 4096;
    std::vector<uint8_t> storage(kBatch * kRoom);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> headers(kBatch);
    for (size_t i = 0; i < kBatch; ++i) {
        iov[i] = {storage.data() + i * kRoom, kRoom};
        headers[i].msg_hdr.msg_iov = &iov[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stopped) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        int got = ::recvmmsg(fd, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) continue;
        for (int i = 0; i < got; ++i)
            nfq_handle_packet(nfq, reinterpret_cast<char*>(storage.data() + size_t(i) * kRoom), int(headers[i].msg_len));
        nfq_set_verdict_batch(queue, batch.last, NF_ACCEPT);
    }
    nfq_destroy_queue(queue);
    nfq_close(nfq);
    return 0;
}

// The answer to a query of type A, class IN: the question as asked, one record with
// `address` (the name by a pointer to the question's). Size 0 for what is no such query.
size_t AnswerOf(const uint8_t* query, size_t size, const in_addr& address, uint8_t* out, size_t room) {
    if (size < 17 || (query[2] & 0x80) != 0) return 0;
    size_t at = 12;
    while (at < size && query[at] != 0) {
        if (query[at] > 63) return 0;
        at += size_t(query[at]) + 1;
    }
    at += 5;  // the root label, type, class
    if (at > size || at + 16 > room) return 0;
    std::memcpy(out, query, at);
    out[2] = 0x81;  // an answer, recursion desired as asked
    out[3] = 0x80;  // recursion available, no error
    out[6] = 0, out[7] = 1;                          // one answer
    out[8] = out[9] = out[10] = out[11] = 0;         // nothing more
    const uint8_t record[12] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    std::memcpy(out + at, record, sizeof record);
    std::memcpy(out + at + sizeof record, &address, 4);
    return at + sizeof record + 4;
}

int Answer(int argc, char** argv) {
    std::string address;
    size_t threads = 4;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--address") address = argv[i + 1];
        else if (option == "--threads") threads = std::max<size_t>(1, std::stoul(argv[i + 1]));
        else return Usage();
    }
    if (address.empty() || argc % 2 != 0) return Usage();
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    if (inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) return Usage();
    signal(SIGTERM, [](int) { stopped = 1; });
    signal(SIGINT, [](int) { stopped = 1; });
    std::vector<int> fds;
    for (size_t t = 0; t < threads; ++t) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            std::perror("answer: socket");
            return 3;
        }
        fds.push_back(fd);
    }
    auto serve = [](int fd, in_addr answer) {
        constexpr size_t kBatch = 64, kRoom = 600;
        std::vector<uint8_t> in(kBatch * kRoom), out(kBatch * kRoom);
        std::array<sockaddr_in, kBatch> peers{};
        std::array<iovec, kBatch> inIov{}, outIov{};
        std::array<mmsghdr, kBatch> received{}, replies{};
        while (!stopped) {
            for (size_t i = 0; i < kBatch; ++i) {
                inIov[i] = {in.data() + i * kRoom, kRoom};
                received[i].msg_hdr = {};
                received[i].msg_hdr.msg_iov = &inIov[i];
                received[i].msg_hdr.msg_iovlen = 1;
                received[i].msg_hdr.msg_name = &peers[i];
                received[i].msg_hdr.msg_namelen = sizeof peers[i];
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            const int got = ::recvmmsg(fd, received.data(), kBatch, MSG_DONTWAIT, nullptr);
            size_t count = 0;
            for (int i = 0; i < got; ++i) {
                const size_t size = AnswerOf(in.data() + size_t(i) * kRoom, received[size_t(i)].msg_len, answer,
                                             out.data() + count * kRoom, kRoom);
                if (size == 0) continue;
                outIov[count] = {out.data() + count * kRoom, size};
                replies[count].msg_hdr = {};
                replies[count].msg_hdr.msg_iov = &outIov[count];
                replies[count].msg_hdr.msg_iovlen = 1;
                replies[count].msg_hdr.msg_name = &peers[size_t(i)];
                replies[count].msg_hdr.msg_namelen = sizeof peers[size_t(i)];
                ++count;
            }
            for (size_t done = 0; done < count;) {
                const int sent = ::sendmmsg(fd, replies.data() + done, unsigned(count - done), 0);
                if (sent <= 0) break;  // a full buffer: the client counts the query lost
                done += size_t(sent);
            }
        }
    };
    std::vector<std::thread> running;
    for (int fd : fds) running.emplace_back(serve, fd, at.sin_addr);
    for (std::thread& t : running) t.join();
    for (int fd : fds) ::close(fd);
    return 0;
}

int Busy() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    testing_support::GeneratedLoad load;
    load.Start();
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}

int Spent(int argc, char** argv) {
    std::vector<pid_t> pids;
    for (int i = 2; i < argc; ++i) pids.push_back(pid_t(std::stol(argv[i])));
    const testing_support::Spent spent = testing_support::SpentBy(pids);
    std::printf("ns=%.0f runs=%.0f sleeps=%.0f\n", spent.ns, spent.runs, spent.sleeps);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    if (mode == "load") return Load(argc, argv);
    if (mode == "respond") return Respond(argc, argv);
    if (mode == "answer") return Answer(argc, argv);
    if (mode == "busy" && argc == 2) return Busy();
    if (mode == "spent") return Spent(argc, argv);
    return Usage();
}
