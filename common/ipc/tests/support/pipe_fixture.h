// A private $VELNOR_ROOT for socket tests, fresh pipe names, and a client end with reads
// that give up instead of hanging a test.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <string>

#include "ipc/pipe.h"

namespace pipe_fixture {

class PipeTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A pipe name no other test uses.
    std::u16string NewPipeName();

  private:
    std::string root_;
};

// Reads one message, closing the pipe when none arrives within timeout_ms (the result is
// then empty and the pipe Closed).
SerializedObject ReadWithin(Kestrin::Pipe& pipe, int timeout_ms = 20000);

// Connects a client end, retrying for up to timeout_ms while the server is not yet there.
bool ConnectWithin(Kestrin::Pipe& pipe, int timeout_ms = 20000);

// Polls condition every millisecond for up to timeout_ms (generous: a loaded machine
// running sanitized builds can be slow; a fault still fails, only later).
bool Eventually(const std::function<bool()>& condition, int timeout_ms = 20000);

// The calling thread's kernel id, and whether thread tid of this process is asleep in
// poll (as a pipe end waiting for data or a connection is), per /proc.
pid_t ThisThread();
bool SleepsInPoll(pid_t tid);

// Open descriptors and threads of this process.
int OpenDescriptors();
int Threads();

}  // namespace pipe_fixture
