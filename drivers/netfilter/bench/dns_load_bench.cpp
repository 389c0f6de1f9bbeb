// The two programs of the end-to-end web filter benchmark (web_filter_e2e_bench.sh), run
// inside the client's network namespace:
//
//   dns_load_bench load --server IP --in-flight N --queries N --names FORMAT
//                       [--random N] [--mark] [--timeout MS] [--spacing US]
//     sends N queries for names made from FORMAT (one %u: the query's number, or with
//     --random N a number drawn below N), N in flight, each slot on a socket of its own;
//     --mark gives the sockets the network filter's firewall mark, so that its chains let
//     them pass unqueued; --spacing sends (one in flight) a query every US microseconds, as a
//     desktop's queries come, instead of back to back. Prints one line:
//       qps=Q p50=US p99=US answered=N lost=N forged=N seconds=S
//
//   dns_load_bench respond --queue N [--read]
//     the trivial NFQUEUE responder: accepts every packet of queue N, reading packets a
//     batch per system call and answering each batch with one batch verdict, until SIGTERM.
//     With --read, the least a filter does: it reads each packet whole, takes the query's
//     name out, digests it (MD5) and looks the digest up among those of 1,000,000 names
//     (a sorted table), then accepts the batch the same way.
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

#include <linux/netfilter.h>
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
#include <random>
#include <string>
#include <vector>

#include "netfilter/device_daemon.h"
#include "platform/testing/cpu_ticks.h"
#include "platform/testing/generated_load.h"

namespace {

volatile sig_atomic_t stopped = 0;

int Usage() {
    std::fputs("usage: dns_load_bench load --server IP --in-flight N --queries N --names FORMAT"
               " [--random N] [--mark] [--timeout MS] [--spacing US]\n"
               "       dns_load_bench respond --queue N [--read]\n"
               "       dns_load_bench busy\n"
               "       dns_load_bench spent PID...\n",
               stderr);
    return 2;
}

int Load(int argc, char** argv) {
    netfilter_testing::DnsLoadOptions options;
    std::string format = "q%u.test";
    unsigned random = 0;
    bool mark = false;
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
        else return Usage();
    }
    std::minstd_rand generator{std::random_device{}()};
    options.name = [&](size_t i) {
        char name[256];
        const unsigned n = random ? unsigned(generator() % random) : unsigned(i);
        std::snprintf(name, sizeof name, format.c_str(), n);
        return std::string(name);
    };
    options.socket = [mark] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        uint32_t value = netfilter::kInjectMark;
        if (fd >= 0 && mark) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value);
        return fd;
    };
    options.limit = std::chrono::minutes(5);
    auto r = netfilter_testing::RunDnsLoad(options);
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
    if (mode == "busy" && argc == 2) return Busy();
    if (mode == "spent") return Spent(argc, argv);
    return Usage();
}
