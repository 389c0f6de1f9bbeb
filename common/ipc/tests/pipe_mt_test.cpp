// One pipe end against another over a real socket: message framing, caps, close and
// breakage.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ipc/pipe.h"
#include "ipc/pipe_server.h"
#include "support/pipe_fixture.h"

using namespace pipe_fixture;
using Kestrin::Pipe;

namespace {

using PipeEndsTest = PipeTest;

// A client that writes records by hand, as a peer ignoring the protocol's caps would.
int RawConnect(const std::u16string& name) {
    const std::string path = Kestrin::SocketPathOf(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Makes server a listening end and connects client to it.
void ConnectPair(Pipe& server, Pipe& client) {
    ASSERT_TRUE(server.Create());
    std::thread accept([&] { EXPECT_TRUE(server.WaitForConnection()); });
    EXPECT_TRUE(ConnectWithin(client));
    accept.join();
    ASSERT_EQ(client.GetState(), Pipe::Connected);
}

SerializedObject Pattern(uint64_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return SerializedObject(bytes.data(), bytes.size());
}

bool SameBytes(const SerializedObject& a, const SerializedObject& b) {
    return a.Length() == b.Length() &&
           (a.Length() == 0 || std::memcmp(a.Data(), b.Data(), a.Length()) == 0);
}

TEST_F(PipeEndsTest, MessagesOfEverySizeCrossIntact) {
    const std::u16string name = NewPipeName();
    Pipe server(name, Pipe::ServerEnd, 0);
    Pipe client(name, Pipe::ClientEnd, 0);
    ASSERT_NO_FATAL_FAILURE(ConnectPair(server, client));
    EXPECT_EQ(server.Peer().Pid, ::getpid());
    EXPECT_EQ(server.Peer().Uid, ::getuid());

    for (uint64_t length : {0ul, 1ul, 20480ul, 20481ul, 40960ul, 1ul << 20}) {
        SCOPED_TRACE(length);
        const SerializedObject sent = Pattern(length);
        std::thread writer([&] { EXPECT_TRUE(client.WriteMessage(sent)); });
        const SerializedObject received = ReadWithin(server);
        writer.join();
        EXPECT_TRUE(SameBytes(received, sent));
        EXPECT_EQ(server.GetState(), Pipe::Connected);
        // And back the other way.
        std::thread back([&] { EXPECT_TRUE(server.WriteMessage(sent)); });
        EXPECT_TRUE(SameBytes(ReadWithin(client), sent));
        back.join();
    }
}

TEST_F(PipeEndsTest, OversizedMessageIsRefusedAndTheConnectionGoesOn) {
    const std::u16string name = NewPipeName();
    Kestrin::NamedPipeServer server(name, Kestrin::NamedPipeServer::RequestServer);
    server.RequestHandlers().Add(
        nullptr, [](void*, Kestrin::NamedPipeServer*, const Kestrin::PeerCredentials&,
                    const SerializedObject& message, SerializedObject& reply) { reply = message; });
    Kestrin::NamedPipeServer second(name, Kestrin::NamedPipeServer::RequestServer);
    second.RequestHandlers().Add(
        nullptr, [](void*, Kestrin::NamedPipeServer*, const Kestrin::PeerCredentials&,
                    const SerializedObject& message, SerializedObject& reply) { reply = message; });
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(second.Start());
    Pipe client(name, Pipe::ClientEnd, 0);
    ASSERT_TRUE(ConnectWithin(client));

    // The sending side refuses before anything is sent.
    EXPECT_FALSE(client.WriteMessage(SerializedObject(nullptr, Kestrin::kMaxMessageSize + 1)));
    EXPECT_EQ(client.GetState(), Pipe::Connected);

    // A peer that ignores the cap: the receiver drops the message whole and answers empty.
    const int raw = RawConnect(name);
    std::vector<uint8_t> record(1 + Kestrin::kPipeBufferSize, 0xab);
    record[0] = 1;
    for (uint64_t sent = 0; sent <= Kestrin::kMaxMessageSize; sent += Kestrin::kPipeBufferSize) {
        ASSERT_EQ(::send(raw, record.data(), record.size(), MSG_NOSIGNAL), ssize_t(record.size()));
    }
    const uint8_t last[] = {0, 'h', 'i'};
    ASSERT_EQ(::send(raw, last, sizeof last, MSG_NOSIGNAL), 3);
    uint8_t reply[8] = {9, 9};
    EXPECT_EQ(::recv(raw, reply, sizeof reply, 0), 1);
    EXPECT_EQ(reply[0], 0);
    ASSERT_EQ(::send(raw, last, sizeof last, MSG_NOSIGNAL), 3);
    EXPECT_EQ(::recv(raw, reply, sizeof reply, 0), 3);
    EXPECT_EQ(reply[1], 'h');
    ::close(raw);

    const SerializedObject ping = Pattern(100);
    ASSERT_TRUE(client.WriteMessage(ping));
    EXPECT_TRUE(SameBytes(ReadWithin(client), ping));
}

TEST_F(PipeEndsTest, CloseBreaksARunningReadAndLeavesTheStopEventReset) {
    const std::u16string name = NewPipeName();
    Pipe server(name, Pipe::ServerEnd, 0);
    Pipe client(name, Pipe::ClientEnd, 0);
    ASSERT_NO_FATAL_FAILURE(ConnectPair(server, client));

    std::atomic<bool> returned{false};
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
        tid = ThisThread();
        EXPECT_TRUE(server.ReadMessage().Empty());
        returned = true;
    });
    // The read is under way (asleep waiting for data) before the close.
    EXPECT_TRUE(Eventually([&] { return SleepsInPoll(tid.load()); }));
    EXPECT_FALSE(returned.load());
    server.Close();
    // Close returns once the read has left the pipe; the reader thread itself may take a
    // moment longer to note that it returned.
    EXPECT_TRUE(Eventually([&] { return returned.load(); }));
    reader.join();
    EXPECT_EQ(server.GetState(), Pipe::Closed);
    EXPECT_TRUE(server.ReadMessage().Empty());

    // A closed pipe can be made again and waits properly (the stop event was reset).
    ASSERT_TRUE(server.Create());
    std::thread again([&] { EXPECT_TRUE(server.WaitForConnection()); });
    Pipe second(name, Pipe::ClientEnd, 0);
    ASSERT_TRUE(ConnectWithin(second));
    again.join();
}

TEST_F(PipeEndsTest, PeerThatLeavesBreaksThePipe) {
    const std::u16string name = NewPipeName();
    Pipe server(name, Pipe::ServerEnd, 0);
    ASSERT_TRUE(server.Create());
    {
        Pipe client(name, Pipe::ClientEnd, 0);
        std::thread accept([&] { EXPECT_TRUE(server.WaitForConnection()); });
        ASSERT_TRUE(ConnectWithin(client));
        accept.join();
    }
    EXPECT_TRUE(ReadWithin(server).Empty());
    EXPECT_EQ(server.GetState(), Pipe::Broken);
    EXPECT_FALSE(server.WriteMessage(Pattern(10)));
}

TEST_F(PipeEndsTest, StalledPeerBreaksTheConnection) {
    const std::u16string name = NewPipeName();
    {
        // A message begun and never finished.
        Pipe server(name, Pipe::ServerEnd, 0);
        server.SetStallTimeout(100);
        ASSERT_TRUE(server.Create());
        std::thread accept([&] { EXPECT_TRUE(server.WaitForConnection()); });
        const int raw = RawConnect(name);
        accept.join();
        const uint8_t first[] = {1, 'a'};
        ASSERT_EQ(::send(raw, first, sizeof first, MSG_NOSIGNAL), 2);
        EXPECT_TRUE(ReadWithin(server).Empty());
        EXPECT_EQ(server.GetState(), Pipe::Broken);
        ::close(raw);
    }
    {
        // A peer that never reads what it is sent.
        Pipe server(name, Pipe::ServerEnd, 0);
        Pipe client(name, Pipe::ClientEnd, 0);
        server.SetStallTimeout(100);
        ASSERT_NO_FATAL_FAILURE(ConnectPair(server, client));
        EXPECT_FALSE(server.WriteMessage(Pattern(4 << 20)));
        EXPECT_EQ(server.GetState(), Pipe::Broken);
    }
}

TEST_F(PipeEndsTest, TwoServerEndsOfOneNameWaitTogether) {
    const std::u16string name = NewPipeName();
    Pipe first(name, Pipe::ServerEnd, 0);
    Pipe second(name, Pipe::ServerEnd, 0);
    ASSERT_TRUE(first.Create());
    ASSERT_TRUE(second.Create());
    std::thread a([&] { EXPECT_TRUE(first.WaitForConnection()); });
    std::thread b([&] { EXPECT_TRUE(second.WaitForConnection()); });
    Pipe c1(name, Pipe::ClientEnd, 0), c2(name, Pipe::ClientEnd, 0);
    ASSERT_TRUE(ConnectWithin(c1));
    ASSERT_TRUE(ConnectWithin(c2));
    a.join();
    b.join();
    EXPECT_EQ(first.GetState(), Pipe::Connected);
    EXPECT_EQ(second.GetState(), Pipe::Connected);
}

TEST_F(PipeEndsTest, ConnectWithoutServerFailsAtOnce) {
    Pipe client(NewPipeName(), Pipe::ClientEnd, 0);
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(client.GetState(), Pipe::Closed);
    EXPECT_EQ(Kestrin::SocketPathOf(u"\\\\.\\pipe\\velnor")
                  .substr(Kestrin::SocketPathOf(u"\\\\.\\pipe\\velnor").size() - 18),
              "/run/velnor/velnor");
    EXPECT_EQ(Kestrin::SocketPathOf(u"a/b"), "");
}

}  // namespace
