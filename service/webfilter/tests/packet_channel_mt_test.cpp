// The packet threads' channels over one device handle: one channel reads the handle at a
// time and gives the lead up while it judges a burst or a long judgement, no packet is lost
// to a channel that sleeps, and every channel ends when the handle is closed or the daemon
// goes, whether it reads, judges or sleeps.
// The daemon's end is the other end of a socket pair, with or without rings in shared
// memory beside it (then packets come through the ring and the socket rings the doorbell);
// the channels run on threads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "velnor/webfilter/device_client.h"

namespace Velnor::NetFilter {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kReceiveAnswer = 0x80000001;  // the answer of a RECV request

// `count` channels, each read by a thread of its own that records what it received.
class Channels {
  public:
    // Judging packets numbered `holdFrom` on waits until Release.
    Channels(bool rings, size_t count, uint32_t holdFrom = UINT32_MAX) : holdFrom_(holdFrom), lanes_(count) {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) return;
        std::unique_ptr<netfilter::SharedRings> theirs;
        if (rings) {
            rings_ = netfilter::SharedRings::Create();
            if (!rings_ || !(theirs = netfilter::SharedRings::Map(::dup(rings_->Fd())))) return;
        }
        ports_ = PacketChannel::Open(fds_[0], count, std::move(theirs));
        for (size_t i = 0; i < count; ++i) threads_.emplace_back([this, i] { Run(i); });
    }
    ~Channels() {
        if (!ports_.empty()) ports_.front()->Close();
        Release();
        for (auto& t : threads_) t.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    bool Opened() const { return !ports_.empty(); }
    void Release() {
        {
            std::lock_guard hold(lock_);
            released_ = true;
        }
        changed_.notify_all();
    }
    void Close() { ports_.back()->Close(); }

    // The daemon sends packets numbered `first` on, `count` of them in one message.
    bool Send(uint32_t first, uint32_t count = 1) {
        netfilter::MessageWriter writer(16);
        for (uint32_t n = first; n < first + count; ++n) {
            uint8_t bytes[4];
            std::memcpy(bytes, &n, 4);
            writer.AddAnswer(kReceiveAnswer, netfilter::Status::Success, 4, {}, bytes);
        }
        const auto message = writer.Message(0);
        if (writer.Count() != 1) return false;
        if (rings_) {
            if (!rings_->ToClient().Write(message)) return false;
            // This daemon rings at once for a reader that judges too.
            return rings_->ToClient().Reader() == netfilter::ReaderMark::kLooking ||
                   ::send(fds_[1], netfilter::kDoorbell, sizeof netfilter::kDoorbell, MSG_NOSIGNAL) == 4;
        }
        return ::send(fds_[1], message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size());
    }
    void DaemonGoes() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }

    struct Lane {
        std::vector<uint32_t> packets;  // the numbers this channel received
        bool ended = false;
        int error = 0;
    };
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, 10s, done);
    }
    size_t Received() {
        size_t n = 0;
        for (const Lane& lane : lanes_) n += lane.packets.size();
        return n;
    }
    size_t Ended() {
        size_t n = 0;
        for (const Lane& lane : lanes_) n += lane.ended;
        return n;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    const uint32_t holdFrom_;
    bool released_ = false;
    std::vector<Lane> lanes_;

  private:
    void Run(size_t index) {
        PacketPort& port = *ports_[index];
        std::vector<ReceivedPacket> packets;
        for (;;) {
            packets.clear();
            const bool ok = port.Receive(packets, 16);
            const int error = errno;
            // Requests the daemon left unread fail the first read after it went; a packet
            // thread reads again.
            if (!ok && error == ECONNRESET) continue;
            std::unique_lock hold(lock_);
            Lane& lane = lanes_[index];
            if (!ok) {
                lane.ended = true;
                lane.error = error;
                changed_.notify_all();
                return;
            }
            bool held = false;
            for (const ReceivedPacket& p : packets) {
                uint32_t n;
                std::memcpy(&n, p.bytes, 4);
                lane.packets.push_back(n);
                held = held || n >= holdFrom_;
            }
            changed_.notify_all();
            // A held packet is a judgement that takes long: the others read meanwhile.
            if (held) port.LetOthersRead(false);
            if (held) changed_.wait_for(hold, 10s, [&] { return released_; });
            hold.unlock();
            port.Flush();
        }
    }

    int fds_[2] = {-1, -1};
    std::unique_ptr<netfilter::SharedRings> rings_;  // the daemon's side
    std::vector<std::unique_ptr<PacketPort>> ports_;
    std::vector<std::thread> threads_;
};

class PacketChannels : public ::testing::TestWithParam<bool> {};

TEST_P(PacketChannels, OneAtATimeEveryPacketIsReadOnceAlsoAfterEveryChannelSlept) {
    Channels channels(GetParam(), 3);
    ASSERT_TRUE(channels.Opened());
    for (uint32_t n = 0; n < 50; ++n) {
        ASSERT_TRUE(channels.Send(n));
        ASSERT_TRUE(channels.WaitFor([&] { return channels.Received() == n + 1; })) << "packet " << n;
        // Now and then long enough for every channel to sleep.
        if (n % 10 == 9) std::this_thread::sleep_for(2ms);
    }
    std::lock_guard hold(channels.lock_);
    std::vector<uint32_t> all;
    for (const auto& lane : channels.lanes_) all.insert(all.end(), lane.packets.begin(), lane.packets.end());
    std::sort(all.begin(), all.end());
    std::vector<uint32_t> each(50);
    for (uint32_t n = 0; n < 50; ++n) each[n] = n;
    EXPECT_EQ(all, each);
}

// While a channel judges several packets, or one whose judgement takes long (for as long as
// it takes), the next packet is read by another channel.
TEST_P(PacketChannels, WhileAChannelJudgesAnotherReadsTheNextPacket) {
    for (uint32_t read : {1u, 2u}) {
        SCOPED_TRACE(read);
        Channels channels(GetParam(), 2, 0);  // every packet is judged until the end
        ASSERT_TRUE(channels.Opened());
        ASSERT_TRUE(channels.Send(0, read));
        ASSERT_TRUE(channels.WaitFor([&] { return channels.Received() == read; }));
        ASSERT_TRUE(channels.Send(read));
        ASSERT_TRUE(channels.WaitFor([&] { return channels.Received() == read + 1; }))
            << "no channel read on while one judged";
        std::lock_guard hold(channels.lock_);
        std::vector<std::vector<uint32_t>> got;
        for (const auto& lane : channels.lanes_) got.push_back(lane.packets);
        std::sort(got.begin(), got.end());
        std::vector<uint32_t> first(read);
        for (uint32_t n = 0; n < read; ++n) first[n] = n;
        EXPECT_EQ(got, (std::vector<std::vector<uint32_t>>{first, {read}}));
    }
}

TEST_P(PacketChannels, EveryChannelEndsWhenClosedOrWhenTheDaemonGoes) {
    struct Case {
        const char* what;
        bool judging;     // the leader judges a packet (it does not read) at the end
        bool daemonGoes;  // else the handle is closed
    };
    for (const Case c : {Case{"all waiting, closed", false, false}, Case{"all waiting, daemon gone", false, true},
                         Case{"leader judging, closed", true, false},
                         Case{"leader judging, daemon gone", true, true}}) {
        SCOPED_TRACE(c.what);
        Channels channels(GetParam(), 3, c.judging ? 0 : UINT32_MAX);
        ASSERT_TRUE(channels.Opened());
        if (c.judging) {
            ASSERT_TRUE(channels.Send(0));
            ASSERT_TRUE(channels.WaitFor([&] { return channels.Received() == 1; }));
        }
        std::this_thread::sleep_for(5ms);  // the others wait for the lead, the leader maybe on the handle
        if (c.daemonGoes) channels.DaemonGoes();
        else channels.Close();
        channels.Release();
        EXPECT_TRUE(channels.WaitFor([&] { return channels.Ended() == 3; })) << "a channel did not end";
        std::lock_guard hold(channels.lock_);
        for (const auto& lane : channels.lanes_) EXPECT_EQ(lane.error, ECANCELED);
    }
}

INSTANTIATE_TEST_SUITE_P(, PacketChannels, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Rings" : "Socket"; });

}  // namespace
}  // namespace Velnor::NetFilter
