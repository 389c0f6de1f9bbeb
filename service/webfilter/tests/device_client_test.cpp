// The device client's own checks: a parameter out of its range is refused before anything
// is asked of the device (with no device open, one in range fails on the handle instead);
// and its answers to the daemon's probes.
#include "velnor/webfilter/device_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <span>
#include <utility>

namespace Velnor::NetFilter {
namespace {

TEST(DeviceClient, AParameterOutOfRangeIsRefusedWithoutAsking) {
    const NetFilterDevice closed;
    for (auto [parameter, value] : {std::pair{0, 0}, {0, 8193}, {1, 127}, {1, 2049}, {2, 5}}) {
        errno = 0;
        EXPECT_FALSE(SetParam(closed.handle.Get(), uint8_t(parameter), uint64_t(value)));
        EXPECT_EQ(errno, EINVAL) << parameter << " " << value;
    }
    EXPECT_FALSE(SetParam(closed.handle.Get(), 0, 8192));
    EXPECT_EQ(errno, EBADF) << "in range, it is asked";
}

// The daemon's side of PROBE over a socket pair: each probe (the pending PROBE's answer) is
// answered with the next PROBE, a failed one is not sent again, and the handle's end ends it.
TEST(DeviceClient, EachProbeIsAnsweredWithTheNextProbeUntilTheHandleEnds) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    const platform::UniqueFd client(fds[0]), daemon(fds[1]);
    // The PROBE the client sent, whose id the daemon's answer names (none: 0).
    auto probe = [&] {
        uint8_t buffer[128];
        const ssize_t got = ::recv(daemon.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) return uint32_t(0);
        const auto request = netfilter::DecodeRequest(std::span(buffer, size_t(got)));
        EXPECT_TRUE(request && request->code == uint32_t(netfilter::ControlCode::Probe));
        return request ? request->id : 0;
    };
    auto answer = [&](uint32_t id, netfilter::Status status) {
        const auto bytes = netfilter::EncodeAnswer(id, status, 0, {}, {});
        ASSERT_EQ(::send(daemon.Get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    };

    ProbeAnswerer answerer(client.Get());
    ASSERT_TRUE(answerer.Start());
    const uint32_t first = probe();
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(answerer.Answer()) << "nothing came: nothing to do";
    EXPECT_EQ(probe(), 0u);

    answer(first, netfilter::Status::Success);
    EXPECT_TRUE(answerer.Answer());
    const uint32_t second = probe();
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);

    answer(first, netfilter::Status::Success);  // another request's answer: no probe
    answer(second, netfilter::Status::InvalidDeviceRequest);  // a daemon that does not probe
    EXPECT_TRUE(answerer.Answer());
    EXPECT_EQ(probe(), 0u);

    ::shutdown(daemon.Get(), SHUT_WR);
    EXPECT_FALSE(answerer.Answer()) << "the handle has ended";
}

}  // namespace
}  // namespace Velnor::NetFilter
