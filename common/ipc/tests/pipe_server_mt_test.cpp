// The service's pipe server against real client ends: concurrency between clients,
// broadcast order, removal of departed clients, and the instance modes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "ipc/envelopes.h"
#include "ipc/pipe_server.h"
#include "support/pipe_fixture.h"

using namespace pipe_fixture;
using Kestrin::KestrinPipeServer;
using Kestrin::NamedPipeServer;
using Kestrin::PeerCredentials;
using Kestrin::Pipe;

namespace {

// A user-side program's two pipes.
struct Client {
    // key: the client key both pipes send as they connect (0: none).
    Client(const KestrinPipeServer& server, uint64_t key = 0)
        : requests(server.PipeName(), Pipe::ClientEnd, 0),
          events(server.EventsPipeName(), Pipe::ClientEnd, 0) {
        requests.SetClientKey(key);
        events.SetClientKey(key);
    }
    bool Connect() { return ConnectWithin(requests) && ConnectWithin(events); }
    SerializedObject Ask(const SerializedObject& request) {
        EXPECT_TRUE(requests.WriteMessage(request));
        return ReadWithin(requests);
    }
    Pipe requests;
    Pipe events;
};

// Holds kind 200 requests: entered counts them; they go on once released (or after 60 s,
// so that a failing test still ends).
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;
};
Hold hold;

// Answers kind 30 with a task id made of the peer's pid; kind 200 once the hold is
// released; kind 99 throws.
void Dispatch(void*, NamedPipeServer*, const PeerCredentials& peer, const SerializedObject& message,
              SerializedObject& reply) {
    ServiceRequest request(message);
    if (request.Kind == ServiceRequestKind{99}) throw std::runtime_error("failing request");
    if (request.Kind == ServiceRequestKind{200}) {
        std::unique_lock<std::mutex> lock(hold.mutex);
        ++hold.entered;
        hold.changed.notify_all();
        hold.changed.wait_for(lock, std::chrono::seconds(60), [] { return hold.released; });
    }
    ServiceScanTaskResponse answer;
    answer.TaskId = peer.Pid * 1000 + static_cast<int>(request.Kind);
    reply = ServiceResponse::Make<ServiceResponseKind::ScanTask>(answer);
}

int64_t TaskIdOf(const SerializedObject& reply) {
    BinaryReader reader(reply);
    ServiceResponse response;
    response.Deserialize(reader);
    auto argument = response.ArgumentAs<ServiceScanTaskResponse>();
    return argument ? argument->TaskId : -1;
}

class PipeServerTest : public PipeTest {
  protected:
    void SetUp() override {
        PipeTest::SetUp();
        server_ = std::make_unique<KestrinPipeServer>(NewPipeName());
        server_->RequestHandlers().Add(nullptr, &Dispatch);
        server_->StartPending();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(hold.mutex);  // a failed test's held request ends
            hold.released = true;
            hold.changed.notify_all();
        }
        server_.reset();
        PipeTest::TearDown();
    }
    std::pair<size_t, size_t> Listening() { return server_->CountInState(Pipe::Listening); }
    std::unique_ptr<KestrinPipeServer> server_;
};

TEST_F(PipeServerTest, AnswersRequestsWithThePeersCredentials) {
    EXPECT_TRUE(Eventually([&] { return Listening() == std::make_pair(1ul, 1ul); }));
    Client client(*server_);
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(TaskIdOf(client.Ask(ServiceRequest::MakeSimple(ServiceRequestKind::FullScan))),
              ::getpid() * 1000 + 30);
    // A new pair listens for the next client.
    EXPECT_TRUE(Eventually([&] { return Listening().first == 1; }));
    EXPECT_EQ(server_->ConnectionCount(), 2u);

    // A request that fails, or that is no request, gets the empty reply; the client goes on.
    EXPECT_TRUE(client.Ask(ServiceRequest::MakeSimple(ServiceRequestKind{99})).Empty());
    EXPECT_TRUE(client.Ask(SerializedObject("\1\2", 2)).Empty());
    EXPECT_EQ(TaskIdOf(client.Ask(ServiceRequest::MakeSimple(ServiceRequestKind::QuickScan))),
              ::getpid() * 1000 + 29);
}

TEST_F(PipeServerTest, SlowRequestOfOneClientDoesNotDelayAnother) {
    Client slow(*server_), quick(*server_);
    ASSERT_TRUE(slow.Connect());
    ASSERT_TRUE(quick.Connect());
    {
        std::lock_guard<std::mutex> lock(hold.mutex);
        hold.entered = 0;
        hold.released = false;
    }
    ASSERT_TRUE(slow.requests.WriteMessage(ServiceRequest::MakeSimple(ServiceRequestKind{200})));
    {
        std::unique_lock<std::mutex> lock(hold.mutex);
        ASSERT_TRUE(hold.changed.wait_for(lock, std::chrono::seconds(30),
                                          [] { return hold.entered == 1; }));
    }
    // While the slow request is held, the other client is answered every time.
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(TaskIdOf(quick.Ask(ServiceRequest::MakeSimple(ServiceRequestKind::QuickScan))),
                  -1);
    }
    {
        std::lock_guard<std::mutex> lock(hold.mutex);
        hold.released = true;
        hold.changed.notify_all();
    }
    EXPECT_NE(TaskIdOf(ReadWithin(slow.requests)), -1);
}

TEST_F(PipeServerTest, ClientsReceiveBroadcastsInTheSameOrder) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(*server_));
        ASSERT_TRUE(clients.back()->Connect());
    }
    // Events reach the events pipes that are connected when they are broadcast.
    ASSERT_TRUE(Eventually([&] { return server_->CountInState(Pipe::Connected).second == 3; }));

    constexpr int kEvents = 200;
    std::vector<SerializedObject> sent;
    for (int i = 0; i < kEvents; ++i) {
        ServiceUpdateProgressArgument progress;
        progress.Percent = i;
        sent.push_back(ServiceEvent::MakeUpdateProgress(progress));
        server_->Broadcast(sent.back());
    }
    for (auto& client : clients) {
        for (int i = 0; i < kEvents; ++i) {
            const SerializedObject received = ReadWithin(client->events);
            ASSERT_EQ(received.Length(), sent[i].Length());
            ASSERT_EQ(std::memcmp(received.Data(), sent[i].Data(), received.Length()), 0) << i;
        }
    }
}

// A client's own events go to its events pipe alone: the one that carries the key of its
// request pipe (of a client without a key: the keyless events pipes of its process).
TEST_F(PipeServerTest, SendToReachesTheEventsPipeOfTheClientThatAskedAlone) {
    const uint64_t keys[] = {Pipe::NewClientKey(), Pipe::NewClientKey(), 0};
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<PeerCredentials> asked;
    for (uint64_t key : keys) {
        clients.push_back(std::make_unique<Client>(*server_, key));
        ASSERT_TRUE(clients.back()->Connect());
        // The key record leaves the requests as they were.
        const SerializedObject full = ServiceRequest::MakeSimple(ServiceRequestKind::FullScan);
        EXPECT_EQ(TaskIdOf(clients.back()->Ask(full)), ::getpid() * 1000 + 30);
        asked.push_back(PeerCredentials{::getpid(), ::getuid(), ::getgid(), key});
        ASSERT_TRUE(server_->WaitForEvents(asked.back(), std::chrono::seconds(20)));
    }
    auto event = [](int32_t percent) {
        ServiceUpdateProgressArgument progress;
        progress.Percent = percent;
        return ServiceEvent::MakeUpdateProgress(progress);
    };
    for (size_t i = 0; i < clients.size(); ++i) {
        for (int n = 0; n < 3; ++n) ASSERT_TRUE(server_->SendTo(asked[i], event(int32_t(i))));
    }
    const PeerCredentials stranger{::getpid(), ::getuid(), ::getgid(), Pipe::NewClientKey()};
    EXPECT_FALSE(server_->SendTo(stranger, event(9)));
    EXPECT_FALSE(server_->WaitForEvents(stranger, std::chrono::milliseconds(50)));
    EXPECT_FALSE(server_->SendTo(PeerCredentials{::getpid() + 1, ::getuid(), ::getgid(), keys[0]},
                                 event(9)));
    const SerializedObject marker = event(100);
    server_->Broadcast(marker);
    for (size_t i = 0; i < clients.size(); ++i) {
        // Its own three, then the marker: nothing of another client's between.
        for (int n = 0; n < 3; ++n) {
            const SerializedObject own = event(int32_t(i));
            const SerializedObject received = ReadWithin(clients[i]->events);
            ASSERT_EQ(received.Length(), own.Length()) << i;
            EXPECT_EQ(std::memcmp(received.Data(), own.Data(), own.Length()), 0) << i;
        }
        const SerializedObject next = ReadWithin(clients[i]->events);
        ASSERT_EQ(next.Length(), marker.Length()) << i;
        EXPECT_EQ(std::memcmp(next.Data(), marker.Data(), marker.Length()), 0) << i;
    }
}

// A client's rights are made once as each of its sockets is accepted, by the owner's maker;
// its requests and BroadcastTo read those, and RenewRights makes them again for a changed
// policy.
TEST_F(PipeTest, RightsAreMadeAtAcceptAndAgainOnlyWhenRenewed) {
    KestrinPipeServer server(NewPipeName());
    std::atomic<int> made{0};
    std::atomic<bool> administrators{false};
    server.SetRightsMaker([&](uid_t uid, gid_t gid) {
        ++made;
        Kestrin::PeerRights rights = Kestrin::BareRights(uid, gid);
        rights.admin = administrators.load();
        return rights;
    });
    // Answers with 2 for an administrator, 1 for anyone else, 0 without rights.
    server.RequestHandlers().Add(nullptr, [](void*, NamedPipeServer* pipe, const PeerCredentials&,
                                             const SerializedObject&, SerializedObject& reply) {
        const std::shared_ptr<const Kestrin::PeerRights> rights = pipe->Rights();
        ServiceScanTaskResponse answer;
        answer.TaskId = rights ? (rights->admin ? 2 : 1) : 0;
        reply = ServiceResponse::Make<ServiceResponseKind::ScanTask>(answer);
    });
    server.StartPending();
    Client client(server);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(Eventually([&] { return server.CountInState(Pipe::Connected).second == 1; }));
    const SerializedObject scan = ServiceRequest::MakeSimple(ServiceRequestKind::FullScan);
    EXPECT_EQ(TaskIdOf(client.Ask(scan)), 1);
    EXPECT_EQ(TaskIdOf(client.Ask(scan)), 1);

    auto event = [](int32_t percent) {
        ServiceUpdateProgressArgument progress;
        progress.Percent = percent;
        return ServiceEvent::MakeUpdateProgress(progress);
    };
    // What another user did reaches administrators alone.
    const uid_t other = ::getuid() + 1;
    const auto aboutOther = [&](const Kestrin::PeerRights& rights) { return rights.Reaches(other); };
    server.BroadcastTo(event(1), aboutOther);
    administrators = true;
    EXPECT_EQ(TaskIdOf(client.Ask(scan)), 1) << "the rights are those made at accept";
    server.BroadcastTo(event(2), aboutOther);
    EXPECT_EQ(made.load(), 2) << "one making per socket, none per request or event";

    server.RenewRights();
    EXPECT_EQ(made.load(), 4);
    EXPECT_EQ(TaskIdOf(client.Ask(scan)), 2);
    server.BroadcastTo(event(3), aboutOther);
    const SerializedObject expected = event(3);
    const SerializedObject received = ReadWithin(client.events);
    ASSERT_EQ(received.Length(), expected.Length());
    EXPECT_EQ(std::memcmp(received.Data(), expected.Data(), expected.Length()), 0);
}

TEST_F(PipeServerTest, BroadcastSharesOneSerialisedEvent) {
    // Instances that are not yet connected keep what is queued, so the sharing is visible.
    NamedPipeServer a(u"x", NamedPipeServer::SendQueue), b(u"y", NamedPipeServer::SendQueue);
    const SerializedObject event = ServiceEvent::MakeSimple(ServiceEventKind::NoUpdate);
    a.Send(event);
    b.Send(event);
    EXPECT_EQ(event.UseCount(), 3);
    // No client connected: a broadcast queues nothing anywhere.
    server_->Broadcast(event);
    EXPECT_EQ(event.UseCount(), 3);
}

TEST_F(PipeServerTest, ConnectAndCloseCyclesLeaveNothingBehind) {
    {
        Client warm(*server_);  // starts the threads and descriptors a first client leaves
        ASSERT_TRUE(warm.Connect());
    }
    // Settled: the first client's connection is gone and one pair listens.
    ASSERT_TRUE(Eventually([&] {
        return server_->ConnectionCount() == 1 && Listening() == std::make_pair(1ul, 1ul);
    }));
    const int descriptors = OpenDescriptors();
    const int threads = Threads();
    for (int i = 0; i < 200; ++i) {
        Client client(*server_);
        ASSERT_TRUE(client.Connect());
        if (i % 20 == 0) {
            const SerializedObject reply =
                client.Ask(ServiceRequest::MakeSimple(ServiceRequestKind::QuickScan));
            ASSERT_FALSE(reply.Empty()) << i << " state " << client.requests.GetState();
            EXPECT_NE(TaskIdOf(reply), -1);
        }
    }
    EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 1; }, 20000));
    // At most as many as before: the first count can still hold what the warm-up client's
    // ending releases a moment later, while a leak grows with the 200 cycles. Retired
    // connections are joined on the server's removal thread, which a loaded machine may run
    // late: it gets the time the connection count gets.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= descriptors; }, 20000))
        << OpenDescriptors() << " descriptors, " << descriptors << " before";
    EXPECT_TRUE(Eventually([&] { return Threads() <= threads; }, 20000))
        << Threads() << " threads, " << threads << " before";
    EXPECT_TRUE(Eventually([&] { return Listening() == std::make_pair(1ul, 1ul); }));
}

TEST_F(PipeServerTest, ClientThatDoesNotReadEventsIsCutOff) {
    NamedPipeServer events(NewPipeName(), NamedPipeServer::SendQueue);
    std::atomic<bool> disconnected{false};
    events.DisconnectedEvent().Add(&disconnected, [](void* flag, NamedPipeServer*) {
        static_cast<std::atomic<bool>*>(flag)->store(true);
    });
    events.SetQueueLimit(8);
    ASSERT_TRUE(events.Start());
    Pipe client(events.Name(), Pipe::ClientEnd, 0);
    ASSERT_TRUE(ConnectWithin(client));
    ASSERT_TRUE(Eventually([&] { return events.GetState() == Pipe::Connected; }));
    const SerializedObject big(nullptr, 100'000);
    for (int i = 0; i < 1000 && !disconnected.load(); ++i) events.Send(big);
    EXPECT_TRUE(Eventually([&] { return disconnected.load(); }));
    EXPECT_EQ(events.GetState(), Pipe::Broken);
    EXPECT_EQ(events.QueuedCount(), 0u);
    // What is sent once the connection is over is refused at once, not left queued.
    Kestrin::SendTask late = events.Send(big);
    EXPECT_TRUE(late.Handle()->IsCompleted());
    EXPECT_EQ(events.QueuedCount(), 0u);
}

TEST_F(PipeServerTest, ClientThatLeavesEndsItsEventInstance) {
    NamedPipeServer events(NewPipeName(), NamedPipeServer::SendQueue);
    ASSERT_TRUE(events.Start());
    {
        Pipe client(events.Name(), Pipe::ClientEnd, 0);
        ASSERT_TRUE(ConnectWithin(client));
        ASSERT_TRUE(Eventually([&] { return events.GetState() == Pipe::Connected; }));
    }
    EXPECT_TRUE(Eventually([&] { return !events.IsRunning(); }));
    EXPECT_EQ(events.GetState(), Pipe::Broken);
}

TEST_F(PipeServerTest, InstanceModes) {
    struct Seen {
        std::atomic<int> connected{0}, disconnected{0}, requests{0};
    } seen;
    auto count = [](void* s, NamedPipeServer*) { ++static_cast<Seen*>(s)->connected; };
    auto gone = [](void* s, NamedPipeServer*) { ++static_cast<Seen*>(s)->disconnected; };
    auto order = [](void* s, NamedPipeServer*, const PeerCredentials&, const SerializedObject&,
                    SerializedObject& reply) {
        reply = SerializedObject("first", 5);
        ++static_cast<Seen*>(s)->requests;
    };
    auto later = [](void*, NamedPipeServer*, const PeerCredentials&, const SerializedObject&,
                    SerializedObject& reply) { reply = SerializedObject("second", 6); };

    // Stop before any client: no connected, no disconnected.
    NamedPipeServer idle(NewPipeName(), NamedPipeServer::RequestServer);
    idle.ConnectedEvent().Add(&seen, count);
    idle.DisconnectedEvent().Add(&seen, gone);
    ASSERT_TRUE(idle.Start());
    idle.Stop();
    idle.Join();
    EXPECT_EQ(seen.connected, 0);
    EXPECT_EQ(seen.disconnected, 0);

    // Mode 2: handlers in order; a zero-byte request gets nothing and calls nothing.
    NamedPipeServer server(NewPipeName(), NamedPipeServer::RequestServer);
    server.RequestHandlers().Add(&seen, order);
    server.RequestHandlers().Add(&seen, later);
    ASSERT_TRUE(server.Start());
    Pipe client(server.Name(), Pipe::ClientEnd, 0);
    ASSERT_TRUE(ConnectWithin(client));
    ASSERT_TRUE(client.WriteMessage(SerializedObject()));
    ASSERT_TRUE(client.WriteMessage(SerializedObject("q", 1)));
    const SerializedObject reply = ReadWithin(client);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.Data()), reply.Length()), "second");
    EXPECT_EQ(seen.requests, 1);

    // Mode 1 queued before the client comes: written in order once it does.
    NamedPipeServer queue(NewPipeName(), NamedPipeServer::SendQueue);
    ASSERT_TRUE(queue.Start());
    std::vector<Kestrin::SendTask> tasks;
    for (char c : std::string("abc")) tasks.push_back(queue.Send(SerializedObject(&c, 1)));
    Pipe reader(queue.Name(), Pipe::ClientEnd, 0);
    ASSERT_TRUE(ConnectWithin(reader));
    for (char c : std::string("abc")) {
        const SerializedObject message = ReadWithin(reader);
        ASSERT_EQ(message.Length(), 1u);
        EXPECT_EQ(static_cast<char>(message.Data()[0]), c);
    }
    for (auto& task : tasks) {
        EXPECT_TRUE(Eventually([&] { return task.Handle()->IsCompleted(); }));
        EXPECT_TRUE(task.Handle()->Result().Empty());
    }
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// A server with small caps: 3 sockets per user, a budget of 64 KiB, a 300 ms idle limit.
class CappedServerTest : public PipeServerTest {
  protected:
    void SetUp() override {
        PipeServerTest::SetUp();
        SetIdleLimit(300);
    }
    void SetIdleLimit(int milliseconds) {
        Kestrin::ConnectionLimits limits;
        limits.total = 8;
        limits.rootReserve = 2;
        limits.perUser = 3;
        limits.idleTimeoutMs = milliseconds;
        limits.messageBudget = 64 << 10;
        server_->SetLimits(limits);
    }
};

TEST_F(CappedServerTest, UserOverItsCapIsTurnedAwayWhileRootIsServed) {
    // uid 65534 opens six request sockets; three are admitted, the rest closed at once.
    SetIdleLimit(-1);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string path = Kestrin::SocketPathOf(server_->PipeName());
    // The private root is the test's alone: let the other user reach the socket.
    for (fs::path folder = fs::path(path).parent_path(); folder != "/tmp" && folder != "/";
         folder = folder.parent_path()) {
        ::chmod(folder.c_str(), 0755);
    }
    // The server's threads run: the child makes only async-signal-safe calls, on an address
    // made here.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    pid_t child = fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        int held[6];
        for (int& fd : held) {
            fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        // Closed by the server: a read ends at once with nothing.
        int refused = 0;
        for (int fd : held) {
            pollfd wait{fd, POLLIN, 0};
            char byte;
            if (::poll(&wait, 1, 2000) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++refused;
        }
        char count = static_cast<char>(refused);
        ::write(ready[1], &count, 1);
        ::pause();
        _exit(0);
    }
    char refused = 0;
    ASSERT_EQ(::read(ready[0], &refused, 1), 1);
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(server_->AdmittedCount(65534), 3u);
    Client root(*server_);
    ASSERT_TRUE(root.Connect());
    EXPECT_NE(TaskIdOf(root.Ask(ServiceRequest::MakeSimple(ServiceRequestKind::QuickScan))), -1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(Eventually([&] { return server_->AdmittedCount(65534) == 0; }));
}

TEST_F(CappedServerTest, IdleRequestConnectionEnds) {
    Client client(*server_);
    ASSERT_TRUE(client.Connect());
    EXPECT_NE(TaskIdOf(client.Ask(ServiceRequest::MakeSimple(ServiceRequestKind::QuickScan))), -1);
    // Nothing asked for longer than the limit: the service ends the request connection.
    SerializedObject nothing = ReadWithin(client.requests, 20000);
    EXPECT_TRUE(nothing.Empty());
    EXPECT_EQ(client.requests.GetState(), Pipe::Broken);
}

TEST_F(CappedServerTest, MessagesBeyondTheBudgetAreRefusedAndItsBytesComeBack) {
    Client client(*server_);
    ASSERT_TRUE(client.Connect());
    // 40 KiB fits the 64 KiB budget; 100 KiB does not and gets the empty reply.
    ServiceScanFilesRequest scan;
    scan.TaskName = std::u16string(20 << 10, u'a');
    EXPECT_NE(TaskIdOf(client.Ask(ServiceRequest::Make<ServiceRequestKind::ScanFiles>(scan))), -1);
    scan.TaskName = std::u16string(50 << 10, u'a');
    EXPECT_TRUE(client.Ask(ServiceRequest::Make<ServiceRequestKind::ScanFiles>(scan)).Empty());
    EXPECT_EQ(server_->MessageBytesInUse(), 0u);
}

// Slow senders of large messages hold their bytes for long: one user keeps to half the
// budget, users together leave a quarter to root, and each refusal is told.
TEST(MessageBudgetTest, EachUserKeepsToItsShareAndRootKeepsItsReserve) {
    Kestrin::MessageBudget budget(128);
    std::vector<std::string> refusals;
    budget.SetRefusalLog([&](uid_t uid, uint64_t bytes, std::string_view why) {
        refusals.push_back(std::to_string(uid) + " " + std::to_string(bytes) + " " +
                           std::string(why));
    });
    struct Step {
        uid_t uid;
        uint64_t bytes;
        bool taken;
    };
    const Step steps[] = {
        {1000, 63, true},   // a slow sender's large message
        {1000, 2, false},   // its second: beyond its share of 64
        {1001, 33, true},   // another user: users hold 96 now
        {1002, 1, false},   // a third: what is left belongs to root
        {0, 32, true},      // root's request
        {0, 1, false},      // the budget is spent for root too
    };
    for (const Step& step : steps) {
        EXPECT_EQ(budget.TryTake(step.uid, step.bytes), step.taken) << step.uid << " " << step.bytes;
    }
    EXPECT_EQ(budget.InUse(), 128u);
    EXPECT_EQ(refusals, (std::vector<std::string>{
                            "1000 2 beyond the user's share of the message budget",
                            "1002 1 the message budget left to users is spent",
                            "0 1 the message budget is spent"}));
    budget.Give(1000, 63);
    EXPECT_EQ(budget.InUseBy(1000), 0u);
    EXPECT_TRUE(budget.TryTake(1002, 1));
    budget.Give(1001, 33);
    budget.Give(1002, 1);
    budget.Give(0, 32);
    EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace

namespace {

TEST_F(PipeServerTest, RunningOutOfDescriptorsTurnsClientsAwayAndServesOnOnceTheyAreBack) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker of this build verifies a polymorphic type it meets for
    // the first time through a pipe of its own; out of descriptors that fails and it reports a
    // false "invalid vptr" in the server's threads. The thread-sanitizer build runs this test.
    GTEST_SKIP() << "out of descriptors the undefined-behaviour checker reports false errors; "
                    "the thread-sanitizer build runs this test";
#endif
    const std::string path = Kestrin::SocketPathOf(server_->PipeName());
    ASSERT_TRUE(Eventually([&] { return Listening() == std::make_pair(1ul, 1ul); }));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A few descriptors more than this process holds: the server runs out within a few
    // clients.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 12);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The server's threads run: the child makes only async-signal-safe calls, on addresses
    // made here.
    sockaddr_un addresses[2] = {};
    const std::string names[2] = {path, path + "-events"};
    for (int i = 0; i < 2; ++i) {
        addresses[i].sun_family = AF_UNIX;
        std::strncpy(addresses[i].sun_path, names[i].c_str(), sizeof addresses[i].sun_path - 1);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    pid_t child = fork();
    if (child == 0) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ::close(release[1]);  // so that the test's close is seen
        for (int i = 0; i < 40; ++i) {
            for (const sockaddr_un& address : addresses) {
                const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
                ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            }
        }
        char byte = 1;
        ::write(ready[1], &byte, 1);
        ::read(release[0], &byte, 1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // The server meets the limit while the clients wait; it must neither end nor spin out.
    EXPECT_TRUE(Eventually([&] { return server_->AdmittedCount() > 0; }));
    ::close(release[1]);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(release[0]);
    // Once descriptors are back, a new client is served. An instance that met the shortage
    // just before they came back still turns one pending client away, and that may be this
    // one: like any client, it connects again. Right after the shortage a reply can take
    // seconds on a loaded machine under the thread checker: its bound leaves room for that.
    EXPECT_TRUE(Eventually([&] {
        Client client(*server_);
        if (!client.Connect() ||
            !client.requests.WriteMessage(ServiceRequest::MakeSimple(ServiceRequestKind::QuickScan)))
            return false;
        const SerializedObject reply = ReadWithin(client.requests, 10000);
        return !reply.Empty() && TaskIdOf(reply) != -1;
    }));
}

}  // namespace
