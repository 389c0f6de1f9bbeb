#include "netfilter/rings.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "netfilter/protocol.h"

namespace netfilter {

namespace {

constexpr size_t kLengthPrefix = 4;
constexpr size_t kAlign = 8;  // entries start on 8 bytes, so a length prefix never wraps
constexpr size_t kControlBytes = 4096;
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

size_t EntrySize(size_t length) { return (kLengthPrefix + length + kAlign - 1) & ~(kAlign - 1); }

template <class T>
std::atomic_ref<T> Shared(T& word) {
    return std::atomic_ref<T>(word);
}

}  // namespace

RingWriter::RingWriter(RingControl* control, uint8_t* data, size_t capacity)
    : control_(control), data_(data), capacity_(capacity) {}

bool RingWriter::Write(std::span<const uint8_t> message) {
    if (corrupt_ || message.empty() || message.size() > kMaxMessage) return false;
    const uint64_t head = Shared(control_->head).load(std::memory_order_acquire);
    if (head > tail_ || tail_ - head > capacity_ || head % kAlign != 0) {
        corrupt_ = true;
        return false;
    }
    const size_t need = EntrySize(message.size());
    if (capacity_ - (tail_ - head) < need) return false;
    const size_t at = size_t(tail_ % capacity_);
    const uint32_t length = uint32_t(message.size());
    std::memcpy(data_ + at, &length, kLengthPrefix);
    const size_t start = (at + kLengthPrefix) % capacity_;
    const size_t first = std::min(message.size(), capacity_ - start);
    std::memcpy(data_ + start, message.data(), first);
    std::memcpy(data_, message.data() + first, message.size() - first);
    tail_ += need;
    Shared(control_->tail).store(tail_, std::memory_order_release);
    return true;
}

ReaderMark RingWriter::Reader() const {
    // Pairs with the fence in RingReader::Mark: either the reader sees the new tail before
    // it sleeps, or this sees its mark and rings.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t mark = Shared(control_->mark).load(std::memory_order_relaxed);
    return mark <= uint32_t(ReaderMark::kJudging) ? ReaderMark(mark) : ReaderMark::kSleeping;
}

uint64_t RingWriter::Taken() const { return Shared(control_->head).load(std::memory_order_acquire); }

size_t RingWriter::PutAll(const MessageWriter& messages, int socket) {
    size_t put = 0;
    while (put < messages.Count() && Write(messages.Message(put))) ++put;
    // A doorbell that does not fit finds the reader's socket full, so it wakes anyway.
    if (put > 0 && ReaderSleeps()) ::send(socket, kDoorbell, sizeof kDoorbell, MSG_DONTWAIT | MSG_NOSIGNAL);
    return put;
}

RingReader::RingReader(RingControl* control, const uint8_t* data, size_t capacity)
    : control_(control), data_(data), capacity_(capacity) {}

long RingReader::Read(uint8_t* out) {
    if (corrupt_) return -1;
    const uint64_t tail = Shared(control_->tail).load(std::memory_order_acquire);
    if (tail == head_) return 0;
    auto fail = [this] {
        corrupt_ = true;
        return -1L;
    };
    if (tail < head_ || tail - head_ > capacity_) return fail();
    const size_t at = size_t(head_ % capacity_);
    uint32_t length;
    std::memcpy(&length, data_ + at, kLengthPrefix);
    if (length == 0 || length > kMaxMessage || EntrySize(length) > tail - head_) return fail();
    const size_t start = (at + kLengthPrefix) % capacity_;
    const size_t first = std::min<size_t>(length, capacity_ - start);
    std::memcpy(out, data_ + start, first);
    std::memcpy(out + first, data_, length - first);
    head_ += EntrySize(length);
    Shared(control_->head).store(head_, std::memory_order_release);
    return long(length);
}

bool RingReader::Mark(ReaderMark mark) {
    Shared(control_->mark).store(uint32_t(mark), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return Shared(control_->tail).load(std::memory_order_acquire) != head_;
}

bool RingReader::Sleep() { return Mark(ReaderMark::kSleeping); }
bool RingReader::Judge() { return Mark(ReaderMark::kJudging); }

void RingReader::Awake() {
    Shared(control_->mark).store(uint32_t(ReaderMark::kLooking), std::memory_order_relaxed);
}

// --- the shared memory ------------------------------------------------------------

namespace {

struct Controls {
    RingControl toClient;
    RingControl toDaemon;
};
static_assert(sizeof(Controls) <= kControlBytes);

}  // namespace

size_t SharedRings::MappedSize() { return kControlBytes + 2 * kRingBytes; }

SharedRings::SharedRings(int fd, uint8_t* base)
    : fd_(fd),
      base_(base),
      toClient_(&reinterpret_cast<Controls*>(base)->toClient, base + kControlBytes, kRingBytes),
      toDaemon_(&reinterpret_cast<Controls*>(base)->toDaemon, base + kControlBytes + kRingBytes, kRingBytes),
      fromDaemon_(&reinterpret_cast<Controls*>(base)->toClient, base + kControlBytes, kRingBytes),
      fromClient_(&reinterpret_cast<Controls*>(base)->toDaemon, base + kControlBytes + kRingBytes, kRingBytes) {}

SharedRings::~SharedRings() {
    ::munmap(base_, MappedSize());
    ::close(fd_);
}

std::unique_ptr<SharedRings> SharedRings::Create() {
    int fd = ::memfd_create("vnetflt-rings", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, off_t(MappedSize())) != 0 || ::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    return Map(fd);
}

std::unique_ptr<SharedRings> SharedRings::Map(int fd) {
    auto fail = [fd](int error) {
        ::close(fd);
        errno = error;
        return nullptr;
    };
    // A file that could still shrink would fault whoever reads past its new end.
    struct stat st;
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0) return fail(errno == EINVAL ? EPROTO : errno);
    if ((unsigned(seals) & kSeals) != kSeals || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        size_t(st.st_size) != MappedSize())
        return fail(EPROTO);
    void* base = ::mmap(nullptr, MappedSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return fail(errno);
    return std::unique_ptr<SharedRings>(new SharedRings(fd, static_cast<uint8_t*>(base)));
}

}  // namespace netfilter
