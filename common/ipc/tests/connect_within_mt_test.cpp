// A tool's connection to a service that may be starting: ConnectWithin sleeps until the
// kernel tells that the server's socket came (no polling meanwhile) and reaches it, and
// gives up once its limit passed.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "ipc/pipe.h"
#include "support/pipe_fixture.h"

using namespace pipe_fixture;
using namespace std::chrono_literals;
using Kestrin::Pipe;

namespace {

using ConnectWithinTest = PipeTest;

TEST_F(ConnectWithinTest, AServerThatStartsWhileTheToolWaitsIsReached) {
    const std::u16string name = NewPipeName();
    Pipe client(name, Pipe::ClientEnd, 0);
    std::atomic<pid_t> tool{0};
    auto connected = std::async(std::launch::async, [&] {
        tool = ThisThread();
        return Kestrin::ConnectWithin(client, 120s);
    });
    // Asleep, waiting to be told, before any server is there.
    ASSERT_TRUE(Eventually([&] { return tool != 0 && SleepsInPoll(tool); }));
    Pipe server(name, Pipe::ServerEnd, 0);
    ASSERT_TRUE(server.Create());
    std::thread accept([&] { EXPECT_TRUE(server.WaitForConnection()); });
    // Told as the socket came: long before the limit (a bound only to tell a hang).
    ASSERT_EQ(connected.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(connected.get());
    accept.join();
    EXPECT_EQ(client.GetState(), Pipe::Connected);
    EXPECT_EQ(server.Peer().Pid, ::getpid());
}

TEST_F(ConnectWithinTest, WithoutAServerTheToolGivesUpAtItsLimit) {
    Pipe client(NewPipeName(), Pipe::ClientEnd, 0);
    EXPECT_FALSE(Kestrin::ConnectWithin(client, 100ms));
    EXPECT_EQ(client.ConnectError(), ENOENT);
    EXPECT_NE(client.GetState(), Pipe::Connected);
}

}  // namespace
