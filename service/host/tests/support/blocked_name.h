// A DNS question to the web filter of the running service, for the integration tests: the
// service's network namespace has no resolver on 127.0.0.1:53, so only the filter answers,
// and it answers only a name its URL list blocks (with a forged answer).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/testing/private_network.h"

namespace blocked_name {

// Listed by the bundled URL list; nothing resolves it but the filter's forged answer.
inline constexpr const char* kBlockedName = "malware.test.velnor.invalid";

// A DNS query of one A question.
inline std::string Query(const std::string& name) {
    std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    for (size_t start = 0; start <= name.size();) {
        const size_t dot = std::min(name.find('.', start), name.size());
        query += char(dot - start);
        query += name.substr(start, dot - start);
        start = dot + 1;
    }
    return query + std::string("\x00\x00\x01\x00\x01", 5);
}

// Asks 127.0.0.1:53 in the namespace for the name: the answer, or nothing when none came
// within half a second.
inline std::string AskDns(const testing_support::PrivateNetwork& network, const std::string& name) {
    std::string answer;
    network.RunInside([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string query = Query(name);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, query.data(), query.size(), 0) == ssize_t(query.size())) {
            pollfd ready{fd, POLLIN, 0};
            char buffer[512];
            if (::poll(&ready, 1, 500) > 0) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got > 0) answer.assign(buffer, size_t(got));
            }
        }
        ::close(fd);
    });
    return answer;
}

}  // namespace blocked_name
