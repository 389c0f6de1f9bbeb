#include "rwlock/rwlock.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <system_error>

#include "lock_word.h"
#include "platform/shared_memory.h"

using velnor_rwlock::LockWord;

namespace {

// The shared-memory name of a named lock: a fixed prefix and the name's UTF-16 units,
// letters, digits, ".", "_" and "-" as they are and every other unit as "%XXXX", so that
// distinct names never meet. A very long name keeps its head and gains a hash of the whole.
std::string SharedName(const char16_t* name) {
    constexpr std::size_t kKeep = 200;  // well inside the 255 bytes a name may have
    std::string result = "/velnor-rwlock-";
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the units
    std::size_t escaped = 0;
    for (const char16_t* p = name; *p; ++p) {
        const char16_t unit = *p;
        hash = (hash ^ unit) * 1099511628211ull;
        if (escaped > kKeep) continue;
        if ((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
            (unit >= u'0' && unit <= u'9') || unit == u'.' || unit == u'_' || unit == u'-') {
            result += static_cast<char>(unit);
            escaped += 1;
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "%%%04X", static_cast<unsigned>(unit));
            result += buffer;
            escaped += 5;
        }
    }
    if (escaped > kKeep) {
        char buffer[24];
        std::snprintf(buffer, sizeof buffer, "~%016llX", static_cast<unsigned long long>(hash));
        result += buffer;
    }
    return result;
}

// The shared memory of a named lock: the lock word, then the holding writer's process id.
constexpr std::size_t kSharedSize = 64;

LockWord WordOf(std::int64_t* word, bool shared) {
    return LockWord(word, shared ? reinterpret_cast<std::int32_t*>(word + 1) : nullptr);
}

}  // namespace

struct RWLockIPC::Shared {
    platform::SharedMemory memory;
};

RWLockIPC::RWLockIPC(std::int64_t* word, const char16_t* name) : shared_(nullptr), word_(word) {
    if (name && *name) {
        shared_ = new Shared{platform::SharedMemory::OpenOrCreate(SharedName(name), kSharedSize)};
        word_ = static_cast<std::int64_t*>(shared_->memory.Data());
    }
    WordOf(word_, shared_ != nullptr).Initialise();
}

RWLockIPC::~RWLockIPC() { delete shared_; }

void RWLockIPC::StartRead() { WordOf(word_, shared_ != nullptr).StartRead(); }
void RWLockIPC::StartWrite() { WordOf(word_, shared_ != nullptr).StartWrite(); }
void RWLockIPC::EndRead() { WordOf(word_, shared_ != nullptr).EndRead(); }
void RWLockIPC::EndWrite() { WordOf(word_, shared_ != nullptr).EndWrite(); }

RWLock::RWLock() : word_(0), lock_(&word_, nullptr) {}
RWLock::~RWLock() = default;
void RWLock::StartRead() { lock_.StartRead(); }
void RWLock::StartWrite() { lock_.StartWrite(); }
void RWLock::EndRead() { lock_.EndRead(); }
void RWLock::EndWrite() { lock_.EndWrite(); }

// One per thread and lock; touched only by its own thread once made.
struct RWLockIPCReentrant::Counter {
    std::int32_t count = 0;
    bool exclusive = false;  // how the outermost Start took the lock
    Counter* next = nullptr;
};

RWLockIPCReentrant::RWLockIPCReentrant(std::int64_t* word, const char16_t* name)
    : lock_(word, name), counters_(nullptr) {
    if (const int error = pthread_key_create(&slot_, nullptr)) {
        throw std::system_error(error, std::generic_category(), "pthread_key_create");
    }
}

RWLockIPCReentrant::~RWLockIPCReentrant() {
    for (Counter* counter = counters_.load(); counter;)
        delete std::exchange(counter, counter->next);
    pthread_key_delete(slot_);
}

namespace {

template <typename Counter>
Counter& ThreadCounter(pthread_key_t slot, std::atomic<Counter*>& counters) {
    if (auto* counter = static_cast<Counter*>(pthread_getspecific(slot))) return *counter;
    auto* counter = new Counter();
    counter->next = counters.load();
    while (!counters.compare_exchange_weak(counter->next, counter)) {
    }
    pthread_setspecific(slot, counter);
    return *counter;
}

}  // namespace

void RWLockIPCReentrant::StartRead() {
    Counter& counter = ThreadCounter(slot_, counters_);
    if (counter.count++ == 0) {
        counter.exclusive = false;
        lock_.StartRead();
    }
}

void RWLockIPCReentrant::StartWrite() {
    Counter& counter = ThreadCounter(slot_, counters_);
    if (counter.count++ == 0) {
        counter.exclusive = true;
        lock_.StartWrite();
    }
}

// Either End releases the outermost hold in the mode it was taken: an outermost EndRead
// over an exclusive hold must not take a reader off the word.
void RWLockIPCReentrant::EndRead() {
    Counter& counter = ThreadCounter(slot_, counters_);
    if (counter.count == 0) return;
    if (--counter.count == 0) counter.exclusive ? lock_.EndWrite() : lock_.EndRead();
}

void RWLockIPCReentrant::EndWrite() { EndRead(); }

RWLockReentrant::RWLockReentrant() : word_(0), lock_(&word_, nullptr) {}
RWLockReentrant::~RWLockReentrant() = default;
void RWLockReentrant::StartRead() { lock_.StartRead(); }
void RWLockReentrant::StartWrite() { lock_.StartWrite(); }
void RWLockReentrant::EndRead() { lock_.EndRead(); }
void RWLockReentrant::EndWrite() { lock_.EndWrite(); }
