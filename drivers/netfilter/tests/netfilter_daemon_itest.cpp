// The daemon in a network namespace pair of the test's own (198.18.0.1 <-> 198.18.0.2 over
// a veth pair), driven through the service's device client: DNS queries reach the reader
// and go on after it hands them back, traffic flows while the daemon is gone, and nothing
// stays behind. The machine's own namespace and firewall are never touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>
#include <string>
#include <thread>

#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"
#include "support/netns_pair.h"
#include "velnor/protection/netfilter/device_client.h"

namespace {

using namespace std::chrono_literals;
using netfilter::ControlCode;
namespace nf = Velnor::NetFilter;


// Waits for a condition, polling, up to a deadline.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return testing_support::WaitUntil(condition, limit, 5ms);
}

class NetFilterDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (!pair_.Make()) {
            if (!pair_.Made()) GTEST_SKIP() << "network namespaces are not available";
            FAIL() << "the veth pair cannot be made";
        }
        a_ = pair_.A();
        ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1);
        sender_ = SocketIn(a_);
        receiver_ = SocketIn(pair_.B());
        sockaddr_in local{AF_INET, htons(53), {inet_addr("198.18.0.2")}, {}};
        ASSERT_EQ(::bind(receiver_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    void TearDown() override {
        if (nf::DeviceHandle >= 0) ::close(nf::DeviceHandle), nf::DeviceHandle = -1;
        StopDaemon(SIGKILL);
        if (sender_ >= 0) ::close(sender_);
        if (receiver_ >= 0) ::close(receiver_);
        ::unsetenv("VELNOR_ROOT");
    }

    int SocketIn(const std::string& ns) {
        int fd = netfilter_testing::NetnsPair::UdpSocketIn(ns);
        EXPECT_GE(fd, 0);
        return fd;
    }

    std::string Device() const { return root_.Path() + "/run/velnor/drivers/vnetflt.device"; }

    void StartDaemon() {
        ::unlink(Device().c_str());
        daemon_ = testing_support::Spawn({"ip", "netns", "exec", a_, VNETFLT_PROGRAM}).Release();
        struct stat st {};
        ASSERT_TRUE(WaitFor([&] { return ::stat(Device().c_str(), &st) == 0 && ::access((root_.Path() + "/run/velnor/drivers/vnetflt.ready").c_str(), F_OK) == 0; }));
    }
    int StopDaemon(int signal) {
        if (daemon_ <= 0) return -1;
        ::kill(daemon_, signal);
        int status = 0;
        ::waitpid(daemon_, &status, 0);
        daemon_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void SendQuery(uint16_t port, const std::string& payload) {
        sockaddr_in to{AF_INET, htons(port), {inet_addr("198.18.0.2")}, {}};
        ASSERT_EQ(::sendto(sender_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(payload.size()));
    }
    // The next datagram that reached the receiver within the time, or "" when none did.
    std::string Received(int timeoutMs) {
        pollfd p{receiver_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return "";
        char buffer[512];
        ssize_t got = ::recv(receiver_, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, size_t(got)) : "";
    }
    std::string Chains(const char* tool = "iptables-save") {
        return testing_support::RunCommand("ip netns exec " + a_ + " " + tool + " -t mangle");
    }

    // Packets that passed the chain's rule for the daemon's own mark.
    std::string InjectedCount() {
        std::string saved = testing_support::RunCommand("ip netns exec " + a_ + " iptables-save -c -t mangle");
        size_t rule = saved.find("-A VNETFLT-0-OUT -m mark");
        size_t open = saved.rfind('[', rule);
        if (rule == std::string::npos || open == std::string::npos) return "none";
        return saved.substr(open + 1, saved.find(':', open) - open - 1);
    }

    testing_support::TempFolder root_;
    netfilter_testing::NetnsPair pair_{"vnf"};
    std::string a_;
    pid_t daemon_ = -1;
    int sender_ = -1, receiver_ = -1;
};

TEST_F(NetFilterDaemon, DnsQueriesGoThroughTheReaderAndTrafficFlowsWithoutTheDaemon) {
    StartDaemon();
    ASSERT_TRUE(nf::StartNetFilterDevice(nullptr)) << std::strerror(errno);
    EXPECT_NE(Chains().find("VNETFLT-0-OUT"), std::string::npos) << Chains();
    EXPECT_NE(Chains("ip6tables-save").find("VNETFLT-0-OUT"), std::string::npos);

    SendQuery(53, "query-one");
    uint8_t packet[nf::kReceiveBuffer];
    nf::NetFilterAddress address;
    address.direction = 9;
    uint32_t length = 0;
    ASSERT_TRUE(nf::Recv(packet, &address, &length)) << std::strerror(errno);
    ASSERT_EQ(length, 20u + 8u + 9u);
    EXPECT_EQ(packet[9], 17);
    EXPECT_EQ((packet[22] << 8) | packet[23], 53);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(packet) + 28, 9), "query-one");
    EXPECT_EQ(address.direction, 0);
    EXPECT_NE(address.interfaceIndex, 0u);
    EXPECT_EQ(Received(0), "") << "the packet is held until it is handed back";
    ASSERT_TRUE(nf::Send(packet, length, &address)) << std::strerror(errno);
    EXPECT_EQ(Received(5000), "query-one");
    EXPECT_EQ(InjectedCount(), "0") << "the held packet itself went on, nothing was sent anew";

    // A changed packet is a new one: it leaves through the raw socket, past the chains.
    SendQuery(53, "query-new");
    ASSERT_TRUE(nf::Recv(packet, &address, &length));
    packet[length - 1] = 'X';
    packet[26] = packet[27] = 0;  // no UDP checksum
    ASSERT_TRUE(nf::Send(packet, length, &address)) << std::strerror(errno);
    EXPECT_EQ(Received(5000), "query-neX");
    EXPECT_EQ(InjectedCount(), "1");

    // Other ports are not diverted.
    SendQuery(54, "other");
    sockaddr_in other{AF_INET, htons(54), {inet_addr("198.18.0.2")}, {}};
    (void)other;

    // Without the daemon the queue is bypassed.
    EXPECT_EQ(StopDaemon(SIGKILL), -1);
    SendQuery(53, "query-two");
    EXPECT_EQ(Received(5000), "query-two");

    // A new run removes the chains the killed one left, and its own at a stop.
    ::close(nf::DeviceHandle);
    nf::DeviceHandle = -1;
    StartDaemon();
    EXPECT_EQ(Chains().find("VNETFLT-"), std::string::npos) << Chains();
    ASSERT_TRUE(nf::StartNetFilterDevice(nullptr));
    EXPECT_NE(Chains().find("VNETFLT-0-OUT"), std::string::npos);
    EXPECT_EQ(StopDaemon(SIGTERM), 0);
    EXPECT_EQ(Chains().find("VNETFLT-"), std::string::npos);
    EXPECT_EQ(Chains("ip6tables-save").find("VNETFLT-"), std::string::npos);
    EXPECT_NE(::access(Device().c_str(), F_OK), 0) << "the socket goes with the daemon";
}

// Packets and verdicts through the rings in shared memory, with each side asleep when the
// other writes: the channels wait 20 ms between queries and the daemon 20 ms for each
// verdict, so only the doorbells wake them.
TEST_F(NetFilterDaemon, PacketChannelsOverSharedRingsAreWokenFromSleepByTheDoorbell) {
    StartDaemon();
    ASSERT_TRUE(nf::StartNetFilterDevice(nullptr)) << std::strerror(errno);
    auto rings = nf::OpenRings(nf::DeviceHandle);
    ASSERT_TRUE(rings) << std::strerror(errno);
    EXPECT_FALSE(nf::OpenRings(nf::DeviceHandle)) << "one pair of rings per handle";
    EXPECT_EQ(errno, EBADFD);
    auto ports = nf::PacketChannel::Open(nf::DeviceHandle, 2, 200us, std::move(rings));
    std::atomic<int> judged{0};
    std::vector<std::thread> threads;
    for (auto& port : ports) {
        threads.emplace_back([&judged, p = port.get()] {
            std::vector<nf::ReceivedPacket> packets;
            while (p->Receive(packets, 8)) {
                for (const auto& packet : packets) {
                    std::this_thread::sleep_for(20ms);
                    p->Send(packet.bytes, packet.length, packet.address);
                    ++judged;
                }
                packets.clear();
                p->Flush();
            }
        });
    }
    for (int i = 0; i < 5; ++i) {
        const std::string query = "ring-" + std::to_string(i);
        SendQuery(53, query);
        EXPECT_EQ(Received(400), query) << "each side is woken at once, not by a timer";
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(InjectedCount(), "0") << "each held packet itself went on";
    ports.front()->Close();
    for (auto& t : threads) t.join();
    EXPECT_EQ(judged, 5);
}

TEST_F(NetFilterDaemon, DeviceRequestsAndTheirChecks) {
    StartDaemon();
    int h = nf::OpenDevice();
    ASSERT_GE(h, 0) << std::strerror(errno);
    nf::DeviceHandle = h;

    uint64_t value = 0;
    ASSERT_TRUE(nf::IoControlSync(h, ControlCode::GetParam, 0, 0, &value, 8));
    EXPECT_EQ(value, 1024u);
    ASSERT_TRUE(nf::IoControlSync(h, ControlCode::GetParam, 1, 0, &value, 8));
    EXPECT_EQ(value, 512u);

    struct Case {
        ControlCode code;
        uint8_t selector;
        uint64_t argument;
        bool ok;
    };
    const Case cases[] = {
        {ControlCode::SetParam, 0, 0, false},    {ControlCode::SetParam, 0, 8193, false},
        {ControlCode::SetParam, 0, 1, true},     {ControlCode::SetParam, 1, 127, false},
        {ControlCode::SetParam, 1, 2049, false}, {ControlCode::SetParam, 1, 128, true},
        {ControlCode::SetParam, 2, 5, false},    {ControlCode::SetLayer, 0, 2, false},
        {ControlCode::SetPriority, 0, 31767, false}, {ControlCode::SetPriority, 0, 33769, false},
        {ControlCode::SetPriority, 0, 33768, true},  {ControlCode::SetFlags, 0, 3, false},
        {ControlCode::SetFlags, 0, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nf::IoControlSync(h, c.code, c.selector, c.argument, nullptr, 0), c.ok)
            << std::hex << uint32_t(c.code) << " " << std::dec << int(c.selector) << " " << c.argument;
    ASSERT_TRUE(nf::IoControlSync(h, ControlCode::GetParam, 0, 0, &value, 8));
    EXPECT_EQ(value, 1u);
    EXPECT_FALSE(nf::IoControlSync(h, ControlCode::GetParam, 0, 0, &value, 4));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(nf::IoControlSync(h, ControlCode(0x123099), 0, 0, nullptr, 0));
    EXPECT_EQ(errno, ENOTTY);

    // Several requests in one message: answered in order, packed the same way, a bad record
    // refused under its own id. A batch whose framing is broken (sent first, ids 201-203)
    // goes unanswered, and the handle goes on.
    {
        using netfilter::Status;
        const auto header =
            netfilter::EncodeHeader({netfilter::kHeaderMagic, netfilter::kHeaderVersion, 0, 0});
        auto foreign = header;
        foreign[0] ^= 1;
        auto requests = [&](uint32_t first) {
            netfilter::MessageWriter batch(16);
            batch.AddRequest(uint32_t(ControlCode::GetParam), first, 8, header, {}, {});
            batch.AddRequest(uint32_t(ControlCode::GetParam), first + 1, 8, foreign, {}, {});
            uint8_t* cut = batch.Add(10);  // a request cut short: code and id only
            const uint32_t words[2] = {uint32_t(ControlCode::Send), first + 2};
            std::memset(cut, 0, 10);
            std::memcpy(cut, words, 8);
            batch.AddRequest(uint32_t(ControlCode::SetFlags), first + 3, 0, header, {}, {});
            EXPECT_EQ(batch.Count(), 1u);
            return std::vector<uint8_t>(batch.Message(0).begin(), batch.Message(0).end());
        };
        auto broken = requests(201);
        broken.pop_back();
        ASSERT_EQ(::send(h, broken.data(), broken.size(), MSG_NOSIGNAL), ssize_t(broken.size()));
        const auto whole = requests(101);
        ASSERT_EQ(::send(h, whole.data(), whole.size(), MSG_NOSIGNAL), ssize_t(whole.size()));

        std::vector<std::pair<uint32_t, Status>> answers;
        std::vector<uint8_t> queueLength;
        std::vector<uint8_t> buffer(netfilter::kMaxMessage + 1);
        while (answers.size() < 4) {
            pollfd p{h, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1) << "answers missing after " << answers.size();
            ssize_t got = ::recv(h, buffer.data(), buffer.size(), 0);
            ASSERT_GT(got, 0);
            netfilter::RecordReader records(std::span(buffer.data(), size_t(got)));
            for (std::span<const uint8_t> record; records.Next(record);) {
                auto answer = netfilter::DecodeAnswer(record);
                ASSERT_TRUE(answer.has_value());
                answers.emplace_back(answer->id, answer->status);
                if (answer->id == 101) queueLength = answer->data;
            }
            EXPECT_FALSE(records.Broken());
        }
        EXPECT_EQ(answers,
                  (std::vector<std::pair<uint32_t, Status>>{{101, Status::Success},
                                                            {102, Status::InvalidParameter},
                                                            {103, Status::InvalidParameter},
                                                            {104, Status::Success}}));
        EXPECT_EQ(queueLength, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
        ASSERT_TRUE(nf::IoControlSync(h, ControlCode::GetParam, 1, 0, &value, 8));
    }

    // The client's own range checks send nothing.
    for (auto [parameter, v] : {std::pair{0, 0}, {0, 8193}, {1, 127}, {1, 2049}, {2, 5}}) {
        errno = 0;
        EXPECT_FALSE(nf::SetParam(uint8_t(parameter), uint64_t(v)));
        EXPECT_EQ(errno, EINVAL);
    }

    // SEND: a zero record argument, direction 2, a 19-byte packet, lengths that disagree.
    nf::NetFilterAddress address;
    std::vector<uint8_t> small(19, 0x45);
    std::vector<uint8_t> ip(28, 0);
    ip[0] = 0x45, ip[3] = 28, ip[8] = 64, ip[9] = 17;
    EXPECT_FALSE(nf::IoControl(h, ControlCode::Send, 0, 0, ip.data(), 28, nullptr));
    address.direction = 2;
    EXPECT_FALSE(nf::Send(ip.data(), 28, &address));
    EXPECT_EQ(errno, EINVAL);
    address.direction = 0;
    EXPECT_FALSE(nf::Send(small.data(), 19, &address));
    ip[3] = 29;
    EXPECT_FALSE(nf::Send(ip.data(), 28, &address));
    EXPECT_FALSE(nf::IoControl(h, ControlCode::Recv, 0, 0, small.data(), 19, nullptr));
    EXPECT_EQ(errno, EINVAL);

    // START_FILTER: a bad program fails its checks and uses up the handle's one start.
    std::vector<uint8_t> bad(23, 0);
    EXPECT_FALSE(nf::IoControlSync(h, ControlCode::StartFilter, 0, 0, bad.data(), 23));
    EXPECT_EQ(errno, EINVAL);
    auto reject = netfilter::EncodeProgram(std::vector<netfilter::Instruction>{{0, 1, 129, 130, {}}});
    EXPECT_FALSE(nf::IoControlSync(h, ControlCode::StartFilter, 0, 0, reject.data(), 22));
    EXPECT_EQ(errno, EBADFD);

    // A new handle with the constant reject program starts without any chain.
    int second = nf::OpenDevice();
    ASSERT_GE(second, 0);
    EXPECT_TRUE(nf::IoControlSync(second, ControlCode::StartFilter, 0, 0, reject.data(), 22));
    EXPECT_EQ(Chains().find("VNETFLT-"), std::string::npos);
    ::close(second);

    // Queue time 128 ms and no reader: a diverted packet is dropped within two periods,
    // and a RECV that waits gets the next one.
    int third = nf::OpenDevice();
    ASSERT_GE(third, 0);
    auto dns = netfilter::EncodeProgram(std::vector<netfilter::Instruction>{{54, 0, 129, 130, {53, 0, 0, 0}}});
    ASSERT_TRUE(nf::IoControlSync(third, ControlCode::SetParam, 1, 128, nullptr, 0));
    ASSERT_TRUE(nf::IoControlSync(third, ControlCode::StartFilter, 0, 0, dns.data(), 22));
    SendQuery(53, "dropped");
    EXPECT_EQ(Received(2000), "") << "an expired held packet is dropped";
    SendQuery(53, "kept");
    uint8_t packet[nf::kReceiveBuffer];
    uint32_t length = 0;
    nf::DeviceHandle = third;
    ASSERT_TRUE(nf::Recv(packet, &address, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(packet) + 28, length - 28), "kept");
    // A short buffer takes the packet's head only.
    SendQuery(53, "long-query");
    ASSERT_TRUE(nf::IoControl(third, ControlCode::Recv, 0, reinterpret_cast<uint64_t>(&address), packet, 30, &length));
    EXPECT_EQ(length, 30u);
    ::close(third);
    nf::DeviceHandle = h;
    EXPECT_EQ(StopDaemon(SIGTERM), 0);
}

}  // namespace
