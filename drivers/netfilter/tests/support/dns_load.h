// A small DNS load generator for the network filter's tests and benchmark: `inFlight`
// queries outstanding at once, each slot on a UDP socket of its own (so each has its own
// source port, as stub resolvers do), the next query of a slot sent when its answer
// arrives. A query unanswered within `timeout` counts as lost and its slot goes on. The
// run is bounded by its count, by `limit` and by `until`.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace netfilter_testing {

struct DnsLoadOptions {
    std::string server = "198.18.0.2";
    uint16_t port = 53;
    size_t inFlight = 64;
    size_t queries = 1000;
    std::chrono::milliseconds timeout{1000};
    std::chrono::milliseconds limit{60000};
    // With one in flight: each query is sent this long after the previous one was (at
    // once when its answer came later), as a desktop's queries come; 0: back to back.
    std::chrono::microseconds spacing{0};
    // The name of the i-th query.
    std::function<std::string(size_t)> name;
    // Makes one unbound UDP socket (in the client's namespace); -1 on failure.
    std::function<int()> socket;
    // When set: no query is sent once it returns true (those out are still waited for).
    std::function<bool()> until;
    // When set: each query's outcome as it is known, by the query's index: its answer, or
    // nothing when it was lost.
    std::function<void(size_t query, std::span<const uint8_t> answer)> outcome;
};

struct DnsLoadResult {
    size_t sent = 0, answered = 0, lost = 0;
    size_t forged = 0;  // answers whose first address lies in 10.0.0.0/8
    double seconds = 0;
    std::vector<double> latencies;  // microseconds, sorted
    double QueriesPerSecond() const { return seconds > 0 ? double(answered) / seconds : 0; }
    double Percentile(double p) const {
        return latencies.empty() ? 0 : latencies[size_t(p * double(latencies.size() - 1))];
    }
};

// A query of type A, class IN, recursion desired.
inline std::vector<uint8_t> DnsQueryBytes(const std::string& name, uint16_t id) {
    std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    for (size_t start = 0; start <= name.size();) {
        size_t dot = std::min(name.find('.', start), name.size());
        q.push_back(uint8_t(dot - start));
        q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// The first answer record's IPv4 address (network order bytes), or false.
inline bool FirstAddress(const uint8_t* m, size_t n, uint8_t (&address)[4]) {
    if (n < 12 || ((m[6] << 8) | m[7]) == 0) return false;
    size_t at = 12;
    while (at < n && m[at] != 0) {  // the question's name (no compression in a question we sent)
        if ((m[at] & 0xC0) == 0xC0) {
            at += 1;
            break;
        }
        at += size_t(m[at]) + 1;
    }
    at += 1 + 4;
    if (at + 2 > n) return false;
    at += (m[at] & 0xC0) == 0xC0 ? 2 : 0;
    if (at + 10 > n) return false;
    const uint16_t type = uint16_t(m[at] << 8 | m[at + 1]), length = uint16_t(m[at + 8] << 8 | m[at + 9]);
    if (type != 1 || length != 4 || at + 14 > n) return false;
    std::copy(m + at + 10, m + at + 14, address);
    return true;
}

inline DnsLoadResult RunDnsLoad(const DnsLoadOptions& options) {
    using Clock = std::chrono::steady_clock;
    struct Slot {
        int fd = -1;
        uint16_t id = 0;
        size_t query = 0;
        Clock::time_point sent;
        bool busy = false;
    };
    DnsLoadResult result;
    std::vector<Slot> slots(std::max<size_t>(1, options.inFlight));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    inet_pton(AF_INET, options.server.c_str(), &to.sin_addr);
    std::vector<pollfd> fds;
    for (size_t i = 0; i < slots.size(); ++i) {
        slots[i].fd = options.socket();
        if (slots[i].fd < 0 || ::connect(slots[i].fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            for (Slot& s : slots)
                if (s.fd >= 0) ::close(s.fd);
            return result;
        }
        slots[i].id = uint16_t(i * 977);
        fds.push_back({slots[i].fd, POLLIN, 0});
    }
    result.latencies.reserve(options.queries);
    const auto start = Clock::now();
    auto due = start;
    auto lost = [&](Slot& s) {
        s.busy = false;
        ++result.lost;
        if (options.outcome) options.outcome(s.query, {});
    };
    auto ended = [&] { return result.sent >= options.queries || (options.until && options.until()); };
    auto send = [&](Slot& s) {
        if (ended()) return;
        if (options.spacing.count() > 0) {
            std::this_thread::sleep_until(due);
            due = std::max(due + options.spacing, Clock::now());
        }
        ++s.id;
        const auto query = DnsQueryBytes(options.name(result.sent), s.id);
        s.query = result.sent;
        s.sent = Clock::now();
        s.busy = true;
        ++result.sent;
        if (::send(s.fd, query.data(), query.size(), 0) < 0) lost(s);
    };
    for (Slot& s : slots) send(s);
    uint8_t buffer[1500];
    while (result.answered + result.lost < result.sent || !ended()) {
        const auto now = Clock::now();
        if (now - start > options.limit) break;
        for (Slot& s : slots) {
            if (s.busy && now - s.sent > options.timeout) {
                lost(s);
                send(s);
            } else if (!s.busy) {
                send(s);
            }
        }
        if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            Slot& s = slots[i];
            for (;;) {
                ssize_t got = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got < 12) break;
                if (!s.busy || uint16_t(buffer[0] << 8 | buffer[1]) != s.id) continue;  // a late answer
                s.busy = false;
                ++result.answered;
                result.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s.sent).count());
                uint8_t address[4];
                if (FirstAddress(buffer, size_t(got), address) && address[0] == 10) ++result.forged;
                if (options.outcome) options.outcome(s.query, std::span<const uint8_t>(buffer, size_t(got)));
                send(s);
            }
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (Slot& s : slots) {
        if (s.busy) lost(s);
        ::close(s.fd);
    }
    std::sort(result.latencies.begin(), result.latencies.end());
    return result;
}

}  // namespace netfilter_testing
