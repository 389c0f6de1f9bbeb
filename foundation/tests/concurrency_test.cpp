#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/concurrency/locks.h"
#include "kestrin/concurrency/task.h"
#include "kestrin/concurrency/thread.h"
#include "kestrin/concurrency/wait_handle.h"
#include "kestrin/event.h"
#include "kestrin/invoke.h"

using namespace std::chrono_literals;
using namespace Kestrin::Concurrency;

namespace {

std::vector<int> closed_fds;
void RecordClose(int fd) { closed_fds.push_back(fd); }

}  // namespace

TEST(WaitHandleTest, WaitAnyGivesLowestSignalledIndexOrFailure) {
    ManualResetEvent first, second;
    EXPECT_EQ(WaitHandle::WaitAny({first, second}, 0ms), WaitHandle::kTimeout);
    second.Set();
    EXPECT_EQ(WaitHandle::WaitAny({first, second}), 1);
    first.Set();
    EXPECT_EQ(WaitHandle::WaitAny({first, second}), 0);
    EXPECT_EQ(WaitHandle::WaitAny({}), -1);
    EXPECT_EQ(WaitHandle::WaitAny({first, WaitHandle()}), -1);
    first.Reset();
    second.Reset();
    EXPECT_EQ(WaitHandle::WaitAny({first, second}, 0ms), WaitHandle::kTimeout);
}

TEST(WaitHandleTest, CopiesShareOneDescriptorClosedOnceByItsFunction) {
    closed_fds.clear();
    {
        WaitHandle invalid(-1, RecordClose);
        WaitHandle kept(-1, CloseHandleIfValid);  // -1 must never reach close()
        EXPECT_FALSE(kept.Set());                 // not an event
        EXPECT_FALSE(WaitHandle().Set());
    }
    EXPECT_EQ(closed_fds, std::vector<int>{-1});  // the function runs; the value is its business

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    closed_fds.clear();
    {
        WaitHandle socket(pair[0], RecordClose);
        ManualResetEvent stop;
        {
            WaitHandle copy = socket;
            ASSERT_EQ(::send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
            EXPECT_EQ(WaitHandle::WaitAny({copy, stop}), 0);  // a readable descriptor
            const platform::Waitable writable[] = {
                platform::Waitable::Writable(socket.Descriptor()), stop.AsWaitable()};
            EXPECT_EQ(platform::WaitAny(writable), 0);
        }
        EXPECT_TRUE(closed_fds.empty());
    }
    EXPECT_EQ(closed_fds, std::vector<int>{pair[0]});
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(LockedListTest, ThrowingCopyLeavesListUnchangedAndSectionFree) {
    struct Fussy {
        bool throw_on_copy = false;
        Fussy() = default;
        Fussy(const Fussy& other) : throw_on_copy(other.throw_on_copy) {
            if (throw_on_copy) throw std::runtime_error("copy");
        }
    };
    LockedList<Fussy> list;
    list.PushBack(Fussy{});
    Fussy bad;
    bad.throw_on_copy = true;
    EXPECT_THROW(list.PushBack(bad), std::runtime_error);
    std::thread other([&] { list.PushBack(Fussy{}); });  // would hang if still held
    other.join();
    CriticalSectionLock hold(list.Section());
    EXPECT_EQ(list.Items().size(), 2u);
}

TEST(CallbackEventTest, RaiseCallsHandlersInOrderWithTheirContext) {
    Kestrin::Event<int, const std::string&> event;
    std::vector<std::string> calls;
    const auto record = [](void* context, int value, const std::string& text) {
        static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(value) + text);
    };
    event.Add(&calls, record);
    event.Add(&calls, [](void* context, int, const std::string&) {
        static_cast<std::vector<std::string>*>(context)->push_back("second");
    });
    event.Raise(7, "a");
    EXPECT_EQ(calls, (std::vector<std::string>{"7a", "second"}));
}

TEST(InvokeNoThrowTest, SwallowsEmptyAndThrowingCallables) {
    std::function<void(int)> empty;
    Kestrin::InvokeNoThrow(empty, 1);
    Kestrin::InvokeNoThrow([](int) { throw 5; }, 1);
    int seen = 0;
    Kestrin::InvokeNoThrow([&](int value) { seen = value; }, 3);
    EXPECT_EQ(seen, 3);
}

TEST(TaskHandleTest, ThrowingContinuationDoesNotStopLaterOnesOrTheEvent) {
    auto handle = Task<std::string>::TaskHandle::Create();
    std::vector<std::string> seen;
    handle->AddContinuation([&](std::string* result) { seen.push_back("1:" + *result); });
    handle->AddContinuation([](std::string*) { throw std::runtime_error("boom"); });
    handle->AddContinuation([&](std::string* result) { seen.push_back("3:" + *result); });
    EXPECT_FALSE(handle->IsCompleted());
    EXPECT_EQ(WaitHandle::WaitAny({handle->CompletionEvent()}, 0ms), WaitHandle::kTimeout);

    handle->SetResult("done");
    EXPECT_TRUE(handle->IsCompleted());
    EXPECT_EQ(WaitHandle::WaitAny({handle->CompletionEvent()}, 0ms), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:done", "3:done"}));

    handle->SetResult("again");  // completed exactly once
    EXPECT_EQ(handle->Result(), "done");
    handle->AddContinuation([&](std::string* result) { seen.push_back("late:" + *result); });
    EXPECT_EQ(seen.back(), "late:done");
}

TEST(ThreadTest, JoinAndRunningFlag) {
    EXPECT_FALSE(Thread().Join());
    EXPECT_FALSE(Thread().IsRunning());

    ManualResetEvent release;
    Thread thread([release] { WaitHandle::WaitAny({release}, 10s); });
    while (!thread.IsRunning()) std::this_thread::yield();
    release.Set();
    EXPECT_TRUE(thread.Join());
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(thread.Join());  // already ended

    Thread empty_body{std::function<void()>()};
    EXPECT_TRUE(empty_body.Join());
}

TEST(ThreadTest, JoinFromItsOwnBodyReturnsFalse) {
    std::shared_ptr<Thread> self = std::make_shared<Thread>();
    ManualResetEvent ready, done;
    std::atomic<int> joined{-1};
    *self = Thread([&, ready] {
        WaitHandle::WaitAny({ready}, 10s);
        joined = self->Join() ? 1 : 0;
        done.Set();
    });
    ready.Set();
    ASSERT_EQ(WaitHandle::WaitAny({done}, 10s), 0);
    EXPECT_EQ(joined.load(), 0);
    EXPECT_TRUE(self->Join());
}

TEST(ThreadTest, DroppingTheLastReferenceInsideItsBodyDoesNotWait) {
    auto holder = std::make_shared<std::optional<Thread>>();
    ManualResetEvent ready, dropped;
    holder->emplace([holder_ref = std::weak_ptr(holder), ready, dropped] {
        WaitHandle::WaitAny({ready}, 10s);
        if (auto h = holder_ref.lock()) h->reset();  // the last Thread copy goes here
        dropped.Set();
    });
    ready.Set();
    EXPECT_EQ(WaitHandle::WaitAny({dropped}, 10s), 0);
}
