// The daemon in a network namespace pair of the test's own (198.18.0.1 <-> 198.18.0.2 over
// a veth pair), driven byte for byte through its device socket: DNS queries reach the reader
// and go on after it names or hands them back, traffic flows while the daemon is gone (but
// for a handed queue, which its client judges on after a kill), and nothing stays behind. The machine's own namespace and firewall are never touched.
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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel_queue.h"
#include "netfilter/handed_queue.h"
#include "platform/testing/private_network.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"
#include "support/test_client.h"

namespace {

using namespace std::chrono_literals;
using netfilter::ControlCode;
using netfilter::Status;
using netfilter_testing::TestClient;


// Waits for a condition, polling, up to a deadline.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return testing_support::WaitUntil(condition, limit, 5ms);
}

class NetFilterDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto made = pair_.Make(); made != testing_support::VethPair::Made::kReady) {
            if (made == testing_support::VethPair::Made::kUnsupported) GTEST_SKIP() << pair_.Why();
            FAIL() << pair_.Why();
        }
        a_ = pair_.A();
        ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1);
        sender_ = SocketIn(a_);
        receiver_ = SocketIn(pair_.B());
        sockaddr_in local{AF_INET, htons(53), {inet_addr("198.18.0.2")}, {}};
        ASSERT_EQ(::bind(receiver_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    void TearDown() override {
        StopDaemon(SIGKILL);
        if (sender_ >= 0) ::close(sender_);
        if (receiver_ >= 0) ::close(receiver_);
        ::unsetenv("VELNOR_ROOT");
    }

    int SocketIn(const std::string& ns) {
        int fd = testing_support::VethPair::UdpSocketIn(ns);
        EXPECT_GE(fd, 0);
        return fd;
    }

    std::string Device() const { return root_.Path() + "/run/velnor/drivers/vnetflt.device"; }

    // Runs `work` on a thread that joined the daemon's namespace: the kernel's table of queues
    // it reads is that namespace's.
    void InA(const std::function<void()>& work) const {
        std::thread([&] {
            const int ns = ::open(("/run/netns/" + a_).c_str(), O_RDONLY | O_CLOEXEC);
            const bool joined = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
            if (ns >= 0) ::close(ns);
            EXPECT_TRUE(joined) << std::strerror(errno);
            if (joined) work();
        }).join();
    }

    void StartDaemon() {
        ::unlink(Device().c_str());
        testing_support::SpawnOptions options;
        options.output = root_.Path() + "/vnetflt.log";  // its log lines, as under the runner
        options.unset = {"JOURNAL_STREAM"};
        daemon_ =
            testing_support::Spawn({"ip", "netns", "exec", a_, VNETFLT_PROGRAM}, options).Release();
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
    std::string DaemonLog() const {
        return testing_support::RunCommand("cat " + root_.Path() + "/vnetflt.log");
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
    testing_support::VethPair pair_{"vnf"};
    std::string a_;
    pid_t daemon_ = -1;
    int sender_ = -1, receiver_ = -1;
};

TEST_F(NetFilterDaemon, DnsQueriesGoThroughTheReaderAndTrafficFlowsWithoutTheDaemon) {
    StartDaemon();
    auto client = std::make_unique<TestClient>(Device());
    ASSERT_TRUE(client->StartWeb());
    EXPECT_NE(Chains().find("VNETFLT-0-OUT"), std::string::npos) << Chains();
    EXPECT_NE(Chains("ip6tables-save").find("VNETFLT-0-OUT"), std::string::npos);

    SendQuery(53, "query-one");
    auto got = client->Recv();
    ASSERT_TRUE(got && got->status == Status::Success);
    std::vector<uint8_t> packet = got->data;
    ASSERT_EQ(packet.size(), 20u + 8u + 9u);
    EXPECT_EQ(got->byteCount, packet.size());
    EXPECT_EQ(packet[9], 17);
    EXPECT_EQ((packet[22] << 8) | packet[23], 53);
    EXPECT_EQ(std::string(packet.begin() + 28, packet.end()), "query-one");
    const netfilter::Address address = netfilter::DecodeAddress(got->address);
    EXPECT_EQ(address.direction, 0);
    EXPECT_NE(address.interfaceIndex, 0u);
    EXPECT_EQ(Received(0), "") << "the packet is held until it is handed back";
    EXPECT_EQ(client->Send(packet, address), Status::Success);
    EXPECT_EQ(Received(5000), "query-one");
    EXPECT_EQ(InjectedCount(), "0") << "the held packet itself went on, nothing was sent anew";

    // Named by its RECV's id: it goes on, or is dropped (the next query arrives first).
    for (const uint8_t verdict : {netfilter::kVerdictPass, netfilter::kVerdictDrop}) {
        SendQuery(53, verdict == netfilter::kVerdictPass ? "query-pass" : "query-drop");
        got = client->Recv();
        ASSERT_TRUE(got && got->status == Status::Success);
        auto answer = client->Ask(ControlCode::Verdict, verdict, got->id);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, Status::Success);
        EXPECT_EQ(answer->byteCount, got->data.size()) << "it was held";
        EXPECT_EQ(client->Ask(ControlCode::Verdict, verdict, got->id)->byteCount, 0u) << "a verdict once";
    }
    EXPECT_EQ(Received(5000), "query-pass");
    SendQuery(53, "query-next");
    got = client->Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(client->Send(got->data, address), Status::Success);
    EXPECT_EQ(Received(5000), "query-next") << "the dropped query never left";
    EXPECT_EQ(InjectedCount(), "0");

    // A changed packet is a new one: it leaves through the raw socket, past the chains.
    SendQuery(53, "query-new");
    got = client->Recv();
    ASSERT_TRUE(got.has_value());
    packet = got->data;
    packet.back() = 'X';
    packet[26] = packet[27] = 0;  // no UDP checksum
    EXPECT_EQ(client->Send(packet, address), Status::Success);
    EXPECT_EQ(Received(5000), "query-neX");
    EXPECT_EQ(InjectedCount(), "1");

    // Without the daemon the queue is bypassed.
    EXPECT_EQ(StopDaemon(SIGKILL), -1);
    SendQuery(53, "query-two");
    EXPECT_EQ(Received(5000), "query-two");

    // A new run removes the chains the killed one left, and its own at a stop.
    client.reset();
    StartDaemon();
    EXPECT_EQ(Chains().find("VNETFLT-"), std::string::npos) << Chains();
    client = std::make_unique<TestClient>(Device());
    ASSERT_TRUE(client->StartWeb());
    EXPECT_NE(Chains().find("VNETFLT-0-OUT"), std::string::npos);
    EXPECT_EQ(StopDaemon(SIGTERM), 0);
    EXPECT_EQ(Chains().find("VNETFLT-"), std::string::npos);
    EXPECT_EQ(Chains("ip6tables-save").find("VNETFLT-"), std::string::npos);
    EXPECT_NE(::access(Device().c_str(), F_OK), 0) << "the socket goes with the daemon";
}

// The client reads the filter's kernel queue itself: the daemon never sees those packets,
// and when the client goes it takes the queue back, letting through what was left unjudged
// (and saying how much).
TEST_F(NetFilterDaemon, AHandedQueueIsJudgedByItsClientAndTakenBackWhenItGoes) {
    StartDaemon();
    auto client = std::make_unique<TestClient>(Device());
    auto take = [&] {
        EXPECT_EQ(client->Status(ControlCode::SetPriority, 0, 33172), Status::Success);
        EXPECT_EQ(client->Status(ControlCode::SetParam, 0, 8192), Status::Success);
        // The longest silence the daemon allows (8 s): this client sends no PROBE.
        EXPECT_EQ(client->Status(ControlCode::SetParam, 1, 2048), Status::Success);
        const int fd = client->TakeDescriptor(ControlCode::TakeQueue);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(client->Status(ControlCode::StartFilter, 0, 0, netfilter::EncodeProgram(netfilter_testing::kWebProgram)),
                  Status::Success);
        return std::make_unique<netfilter::HandedQueue>(platform::UniqueFd(fd));
    };
    auto queue = take();
    std::vector<netfilter::QueuedPacket> packets;
    // As the lead packet thread reads: the messages, then their packets.
    auto read = [&] { return queue->Receive() < 0 ? -1 : queue->Take(packets); };
    auto readUntil = [&](size_t count) { return WaitFor([&] { return read() >= 0 && packets.size() >= count; }); };
    auto payload = [](const netfilter::QueuedPacket& p) { return std::string(p.bytes.begin() + 28, p.bytes.end()); };

    for (const char* query : {"q-one", "q-two", "q-three"}) SendQuery(53, query);
    ASSERT_TRUE(readUntil(3));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(payload(packets[1]), "q-two");
    std::vector<uint8_t> made(packets[1].bytes.begin(), packets[1].bytes.end());
    EXPECT_EQ(packets[0].address.direction, 0);
    EXPECT_NE(packets[0].address.interfaceIndex, 0u);
    EXPECT_EQ(Received(0), "") << "held until its reader answers";
    // Decided in two turns and written after, in the order made, as the service's packet
    // threads do: the second turn's batch accept covers the dropped packet, whose drop goes
    // first.
    std::vector<uint8_t> first, second;
    queue->Accept(packets[0]);
    queue->Drop(packets[1]);
    queue->Decided(first);
    queue->Accept(packets[2]);
    queue->Decided(second);
    queue->Send(first);
    queue->Send(second);
    EXPECT_EQ(Received(5000), "q-one");
    EXPECT_EQ(Received(5000), "q-three");
    EXPECT_EQ(Received(200), "") << "the dropped one never left";
    EXPECT_EQ(InjectedCount(), "0");

    // A packet the client makes leaves through the sender the daemon hands it, with the
    // daemon's mark: the chain lets it pass, so the queue never reads it back.
    const platform::UniqueFd sender(client->TakeDescriptor(ControlCode::OpenSender));
    ASSERT_TRUE(sender);
    made[26] = made[27] = 0;  // no UDP checksum: the one read may be the device's to fill
    int error = -1;
    const std::span<const uint8_t> pieces[] = {made};
    netfilter::SendRaw(sender.Get(), pieces, std::span(&error, 1));
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(Received(5000), "q-two");
    EXPECT_EQ(InjectedCount(), "1");
    packets.clear();
    EXPECT_EQ(read(), 0);

    // Read but left unjudged when its client goes: let through, counted, and the traffic
    // after it flows unqueued.
    packets.clear();
    SendQuery(53, "q-left");
    ASSERT_TRUE(readUntil(1));
    client.reset();
    ASSERT_TRUE(WaitFor([&] { return Chains().find("VNETFLT-") == std::string::npos; }));
    EXPECT_EQ(Received(5000), "q-left");
    EXPECT_TRUE(WaitFor([&] {
        return DaemonLog().find("1 packet let through unjudged: the client of filter 0 went") !=
               std::string::npos;
    })) << DaemonLog();
    SendQuery(53, "q-after");
    EXPECT_EQ(Received(5000), "q-after");
    packets.clear();
    EXPECT_EQ(read(), 0) << "the old socket gets nothing more";

    // The queue was unbound: the next client can take it again. A late verdict of the old
    // reader finds nothing, even one that names the new reader's packet: the queue is bound
    // to the new socket, which alone gives its verdicts.
    client = std::make_unique<TestClient>(Device());
    const auto old = std::move(queue);
    queue = take();
    packets.clear();
    SendQuery(53, "q-again");
    ASSERT_TRUE(readUntil(1));
    std::vector<uint8_t> late;
    netfilter::AppendVerdicts(
        std::vector<netfilter::KernelVerdict>{{packets[0].queue, packets[0].id, false, false}},
        late);
    netfilter::SendVerdicts(old->Fd(), late);
    EXPECT_EQ(Received(300), "") << "still held for its reader";
    queue->Accept(packets[0]);
    std::vector<uint8_t> verdict;
    queue->Decided(verdict);
    queue->Send(verdict);
    EXPECT_EQ(Received(5000), "q-again");
}

// A daemon killed while its client reads the handed queue leaves the queue bound to the
// client's copy of the socket, its chains diverting to it: the client judges on. The next
// daemon keeps those chains and numbers its own filter past them; once the client has taken a
// filter of the new daemon (whose chain comes first) and let the old queue go, the old
// chains go. The chains of a client that takes no filter of the new daemon go after the
// longest silence limit, 8.2 s, what waits in their queue counted, and traffic flows again.
TEST_F(NetFilterDaemon, AKilledDaemonLeavesItsClientJudgingUntilANewFilterTakesOver) {
    StartDaemon();
    const auto take = [&](TestClient& client) {
        // The longest silence the daemon allows (8 s): this client sends no PROBE.
        EXPECT_EQ(client.Status(ControlCode::SetParam, 1, 2048), Status::Success);
        const int fd = client.TakeDescriptor(ControlCode::TakeQueue);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(client.Status(ControlCode::StartFilter, 0, 0, netfilter::EncodeProgram(netfilter_testing::kWebProgram)),
                  Status::Success);
        return std::make_unique<netfilter::HandedQueue>(platform::UniqueFd(fd));
    };
    std::vector<netfilter::QueuedPacket> packets;
    // Reads until `count` packets came, and lets them go on.
    const auto judge = [&](netfilter::HandedQueue& queue, size_t count) {
        packets.clear();
        const bool came = WaitFor([&] { return queue.Receive() >= 0 && queue.Take(packets) >= 0 && packets.size() >= count; });
        for (const netfilter::QueuedPacket& p : packets) queue.Accept(p);
        std::vector<uint8_t> verdicts;
        queue.Decided(verdicts);
        queue.Send(verdicts);
        return came;
    };
    auto client = std::make_unique<TestClient>(Device());
    auto queue = take(*client);

    StopDaemon(SIGKILL);
    std::optional<std::map<uint16_t, uint64_t>> bound;
    InA([&] { bound = netfilter::QueuesBoundTo(queue->Fd()); });
    ASSERT_TRUE(bound);
    ASSERT_EQ(bound->size(), 1u) << "still bound to the client's copy";
    SendQuery(53, "q-alone");
    ASSERT_TRUE(judge(*queue, 1));
    EXPECT_EQ(Received(5000), "q-alone");

    StartDaemon();
    EXPECT_TRUE(WaitFor([&] {
        return DaemonLog().find("the chains of filter 0, which a run that was killed left, stay") != std::string::npos;
    })) << DaemonLog();
    EXPECT_NE(Chains().find("VNETFLT-0-OUT"), std::string::npos);
    auto next = std::make_unique<TestClient>(Device());
    auto nextQueue = take(*next);
    EXPECT_NE(Chains().find("VNETFLT-1-OUT"), std::string::npos) << Chains();
    SendQuery(53, "q-next");
    ASSERT_TRUE(judge(*nextQueue, 1));
    EXPECT_EQ(Received(5000), "q-next");
    EXPECT_EQ(queue->Receive(), 0) << "the new filter's chain comes first";
    const std::vector<uint16_t> numbers = {bound->begin()->first};
    std::optional<uint64_t> let;
    InA([&] { let = netfilter::TakeBackQueues(queue->Fd(), numbers); });
    EXPECT_EQ(let, 0u);
    EXPECT_TRUE(WaitFor([&] { return Chains().find("VNETFLT-0-") == std::string::npos; })) << Chains();
    EXPECT_NE(Chains().find("VNETFLT-1-OUT"), std::string::npos);

    // Its client takes no filter of the daemon after this one.
    StopDaemon(SIGKILL);
    StartDaemon();
    SendQuery(53, "q-held");
    EXPECT_TRUE(WaitFor(
        [&] {
            return DaemonLog().find("the chains of filter 1, which a run that was killed left, are taken away: its "
                                    "client took no filter of this daemon within 8.2 s (1 packet waits in its queue)") !=
                   std::string::npos;
        },
        15s))
        << DaemonLog();
    EXPECT_EQ(Chains().find("VNETFLT-"), std::string::npos) << Chains();
    SendQuery(53, "q-free");
    EXPECT_EQ(Received(5000), "q-free");
}

TEST_F(NetFilterDaemon, DeviceRequestsAndTheirChecks) {
    StartDaemon();
    TestClient client(Device());
    ASSERT_TRUE(client.Connected());
    const int h = client.Fd();
    auto param = [&](uint8_t selector, uint32_t room = 8) {
        auto answer = client.Ask(ControlCode::GetParam, selector, 0, {}, room);
        uint64_t value = 0;
        if (answer && answer->status == Status::Success && answer->data.size() == 8)
            for (int i = 0; i < 8; ++i) value |= uint64_t(answer->data[size_t(i)]) << (8 * i);
        return std::pair(answer ? answer->status : Status(0xFFFFFFFF), value);
    };
    EXPECT_EQ(param(0), std::pair(Status::Success, uint64_t(1024)));
    EXPECT_EQ(param(1), std::pair(Status::Success, uint64_t(512)));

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
        {ControlCode::Verdict, 2, 1, false},     {ControlCode::Verdict, 0, uint64_t(1) << 32, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client.Status(c.code, c.selector, c.argument), c.ok ? Status::Success : Status::InvalidParameter)
            << std::hex << uint32_t(c.code) << " " << std::dec << int(c.selector) << " " << c.argument;
    EXPECT_EQ(param(0), std::pair(Status::Success, uint64_t(1)));
    EXPECT_EQ(param(0, 4).first, Status::InvalidParameter);
    EXPECT_EQ(client.Status(ControlCode(0x123099)), Status::InvalidDeviceRequest);

    // Several requests in one message: answered in order, packed the same way, a bad record
    // refused under its own id. A batch whose framing is broken (sent first, ids 201-203)
    // goes unanswered, and the handle goes on.
    {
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
        EXPECT_EQ(param(1).first, Status::Success) << "the handle goes on";
    }

    // SEND: a zero record argument, direction 2, a 19-byte packet, lengths that disagree.
    std::vector<uint8_t> small(19, 0x45);
    std::vector<uint8_t> ip(28, 0);
    ip[0] = 0x45, ip[3] = 28, ip[8] = 64, ip[9] = 17;
    EXPECT_EQ(client.Ask(ControlCode::Send, 0, 0, ip)->status, Status::InvalidParameter);
    EXPECT_EQ(client.Send(ip, {0, 0, 2}), Status::InvalidParameter);
    EXPECT_EQ(client.Send(small, {}), Status::InvalidParameter);
    ip[3] = 29;
    EXPECT_EQ(client.Send(ip, {}), Status::InvalidParameter);
    EXPECT_EQ(client.Ask(ControlCode::Recv, 0, 0, {}, 19)->status, Status::InvalidParameter);

    // START_FILTER: a bad program fails its checks and uses up the handle's one start.
    const std::vector<uint8_t> bad(23, 0);
    EXPECT_EQ(client.Status(ControlCode::StartFilter, 0, 0, bad), Status::InvalidParameter);
    const auto reject = netfilter::EncodeProgram(std::vector<netfilter::Instruction>{{0, 1, 129, 130, {}}});
    EXPECT_EQ(client.Status(ControlCode::StartFilter, 0, 0, reject), Status::InvalidDeviceState);

    // A new handle with the constant reject program starts without any chain.
    {
        TestClient second(Device());
        EXPECT_EQ(second.Status(ControlCode::StartFilter, 0, 0, reject), Status::Success);
        EXPECT_EQ(Chains().find("VNETFLT-"), std::string::npos);
    }

    // Queue time 128 ms and no reader: a diverted packet is dropped within two periods,
    // and a RECV that waits gets the next one.
    TestClient third(Device());
    const auto dns = netfilter::EncodeProgram(std::vector<netfilter::Instruction>{{54, 0, 129, 130, {53, 0, 0, 0}}});
    ASSERT_EQ(third.Status(ControlCode::SetParam, 1, 128), Status::Success);
    ASSERT_EQ(third.Status(ControlCode::StartFilter, 0, 0, dns), Status::Success);
    SendQuery(53, "dropped");
    EXPECT_EQ(Received(2000), "") << "an expired held packet is dropped";
    SendQuery(53, "kept");
    auto got = third.Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->data.begin() + 28, got->data.end()), "kept");
    // A short buffer takes the packet's head only.
    SendQuery(53, "long-query");
    got = third.Recv(30);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->byteCount, 30u);
    EXPECT_EQ(got->data.size(), 30u);
    EXPECT_EQ(StopDaemon(SIGTERM), 0);
}

}  // namespace
