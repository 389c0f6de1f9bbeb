#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace platform {
namespace {

int Op(int op, FutexScope scope) {
    return scope == FutexScope::kProcess ? (op | FUTEX_PRIVATE_FLAG) : op;
}

}  // namespace

void FutexWait(const std::uint32_t* word, std::uint32_t expected, FutexScope scope,
               std::chrono::milliseconds timeout) noexcept {
    timespec relative{};
    timespec* limit = nullptr;
    if (timeout >= std::chrono::milliseconds::zero()) {
        relative.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        relative.tv_nsec = static_cast<long>(timeout.count() % 1000) * 1000000L;
        limit = &relative;
    }
    // EAGAIN (the word changed), EINTR and ETIMEDOUT all send the caller back to its check.
    ::syscall(SYS_futex, word, Op(FUTEX_WAIT, scope), expected, limit, nullptr, 0);
}

void FutexWake(const std::uint32_t* word, int count, FutexScope scope) noexcept {
    ::syscall(SYS_futex, word, Op(FUTEX_WAKE, scope), count < 0 ? INT_MAX : count, nullptr, nullptr,
              0);
}

}  // namespace platform
