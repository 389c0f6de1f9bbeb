#include "support/pipe_fixture.h"

#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/testing/thread_state.h"
#include "platform/testing/wait_until.h"
#include "platform/text.h"

namespace pipe_fixture {

void PipeTest::SetUp() {
    char pattern[] = "/tmp/velnor-ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("VELNOR_ROOT", root_.c_str(), 1);
}

void PipeTest::TearDown() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::u16string PipeTest::NewPipeName() {
    static std::atomic<int> counter{0};
    return u"\\\\.\\pipe\\test" + platform::FromUtf8(std::to_string(++counter));
}

SerializedObject ReadWithin(Kestrin::Pipe& pipe, int timeout_ms) {
    auto read = std::async(std::launch::async, [&] { return pipe.ReadMessage(); });
    if (read.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
        ADD_FAILURE() << "no message within " << timeout_ms << " ms";
        pipe.Close();
    }
    return read.get();
}

bool ConnectWithin(Kestrin::Pipe& pipe, int timeout_ms) {
    return Eventually([&] { return pipe.Connect(); }, timeout_ms);
}

bool Eventually(const std::function<bool()>& condition, int timeout_ms) {
    return testing_support::WaitUntil(condition, std::chrono::milliseconds(timeout_ms),
                                      std::chrono::milliseconds(1));
}

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool SleepsInPoll(pid_t tid) {
    return testing_support::SleepsInCall(tid, SYS_poll) || testing_support::SleepsInCall(tid, SYS_ppoll);
}

static int CountEntries(const char* folder) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
int Threads() { return CountEntries("/proc/self/task"); }

}  // namespace pipe_fixture
