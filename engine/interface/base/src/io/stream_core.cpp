#include "velnor/io/stream_core.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace Velnor::IO::detail {

namespace {

constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// The kernel moves at most this much in one read or write call.
constexpr uint64_t kMaxTransfer = 0x7FFFF000;

int CreationFlags(uint32_t mode, uint32_t access) {
    switch (mode) {
        case 1:
            return O_CREAT | O_EXCL;
        case 2:
            return O_CREAT | O_TRUNC;
        case 3:
            return 0;
        case 4:
        case 6:
            return O_CREAT;
        case 5:
            // Emptying an existing file needs the right to write it.
            return (access & 2) ? O_TRUNC : -1;
        default:
            return -1;
    }
}

enum class SeekResult { Moved, BadOrigin, NoLength, BeforeStart, TooFar };

// Where a seek of offset from origin (0 the start, 1 current, 2 the end) lands, when that
// is between 0 and limit. length(size) gives the end, false when it cannot.
template <typename Length>
SeekResult SeekTarget(int64_t offset, int32_t origin, uint64_t current, Length length,
                      uint64_t limit, uint64_t& target) {
    uint64_t base = 0;
    if (origin == 1) {
        base = current;
    } else if (origin == 2) {
        if (!length(base)) return SeekResult::NoLength;
    } else if (origin != 0) {
        return SeekResult::BadOrigin;
    }
    const __int128 t = static_cast<__int128>(base) + offset;
    if (t < 0) return SeekResult::BeforeStart;
    if (t > static_cast<__int128>(limit)) return SeekResult::TooFar;
    target = static_cast<uint64_t>(t);
    return SeekResult::Moved;
}

}  // namespace

// ---- FileCore ----

bool FileCore::Open(const std::string& nativePath, uint32_t mode, uint32_t access) {
    int flags = O_CLOEXEC | (access == 1 ? O_RDONLY : access == 2 ? O_WRONLY : O_RDWR);
    const int creation = CreationFlags(mode, access);
    if (creation < 0 || nativePath.empty()) return false;
    flags |= creation;
    int fd;
    do {
        fd = ::open(nativePath.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    platform::UniqueFd file(fd);
    struct stat st {};
    // A folder is no file to stream, whichever way it was opened.
    if (!file || ::fstat(file.Get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    fd_ = std::move(file);
    lengthKnown_ = S_ISREG(st.st_mode);
    lengthAtOpen_ = lengthKnown_ ? static_cast<uint64_t>(st.st_size) : 0;
    canRead_ = (access & 1) != 0;
    canWrite_ = (access & 2) != 0;
    canSeek_ = true;
    position_ = 0;
    return true;
}

FileCore::~FileCore() {
    if (borrowed_) fd_.Release();
}

void FileCore::Adopt(platform::UniqueFd fd) {
    if (borrowed_) fd_.Release();
    borrowed_ = false;
    fd_ = std::move(fd);
    lengthAtOpen_ = 0;
    lengthKnown_ = false;
    canRead_ = canWrite_ = canSeek_ = fd_.Valid();
    position_ = 0;
}

void FileCore::Borrow(int fd, uint64_t knownLength) {
    if (borrowed_) fd_.Release();
    fd_.Reset(fd);
    borrowed_ = true;
    lengthAtOpen_ = knownLength;
    lengthKnown_ = fd >= 0;
    canRead_ = canSeek_ = fd >= 0;
    canWrite_ = false;
    position_ = 0;
}

void FileCore::TakeFrom(FileCore& other) noexcept {
    if (borrowed_) fd_.Release();
    borrowed_ = std::exchange(other.borrowed_, false);
    lengthAtOpen_ = std::exchange(other.lengthAtOpen_, 0);
    lengthKnown_ = std::exchange(other.lengthKnown_, false);
    fd_ = std::move(other.fd_);
    canRead_ = std::exchange(other.canRead_, false);
    canWrite_ = std::exchange(other.canWrite_, false);
    canSeek_ = std::exchange(other.canSeek_, false);
    position_ = std::exchange(other.position_, 0);
}

bool FileCore::Length(uint64_t& size) const {
    struct stat st {};
    if (!fd_ || ::fstat(fd_.Get(), &st) != 0) return false;
    if (!S_ISBLK(st.st_mode)) {
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    // A block device has no size in its status; the device knows it.
    uint64_t bytes = 0;
    if (::ioctl(fd_.Get(), BLKGETSIZE64, &bytes) != 0) return false;
    size = bytes;
    return true;
}

bool FileCore::SetLength(uint64_t length) {
    const uint64_t old = position_;
    if (old != length) Seek(static_cast<int64_t>(length), 0);
    if (!fd_ || length > kMaxPosition) return false;
    int rc;
    do {
        rc = ::ftruncate(fd_.Get(), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    if (old < length) {
        Seek(static_cast<int64_t>(old), 0);
    } else if (old > length) {
        Seek(0, 2);
    }
    return true;
}

uint64_t FileCore::Seek(int64_t offset, int32_t origin) {
    if (!fd_) return position_;
    uint64_t target = 0;
    const auto length = [this](uint64_t& size) { return Length(size); };
    // Any failure keeps the position.
    if (SeekTarget(offset, origin, position_, length, kMaxPosition, target) == SeekResult::Moved) {
        position_ = target;
    }
    return position_;
}

template <typename Io>
uint64_t FileCore::Transfer(bool allowed, uint64_t count, bool stopWhenShort, bool whole, Io io) {
    if (!fd_ || !allowed || count == 0) return 0;
    uint64_t total = 0;
    while (total < count) {
        const uint64_t chunk = std::min(count - total, kMaxTransfer);
        const ssize_t n = io(total, chunk, static_cast<off_t>(position_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
        position_ += static_cast<uint64_t>(n);
        if (!whole || (stopWhenShort && static_cast<uint64_t>(n) < chunk)) break;
    }
    return total;
}

uint64_t FileCore::Read(void* destination, uint64_t count, bool whole) {
    auto* out = static_cast<uint8_t*>(destination);
    return Transfer(canRead_, count, true, whole, [&](uint64_t done, uint64_t n, off_t at) {
        return ::pread(fd_.Get(), out + done, n, at);
    });
}

uint64_t FileCore::Write(const void* source, uint64_t count, bool whole) {
    const auto* in = static_cast<const uint8_t*>(source);
    return Transfer(canWrite_, count, false, whole, [&](uint64_t done, uint64_t n, off_t at) {
        return ::pwrite(fd_.Get(), in + done, n, at);
    });
}

// ---- MemoryCore ----

MemoryCore::MemoryCore(Fail fail, uint64_t maxLength, uint8_t* buffer, uint64_t size,
                       bool writable) noexcept
    : fail_(fail),
      maxLength_(maxLength),
      buffer_(buffer),
      length_(size),
      capacity_(size),
      writable_(writable),
      expandable_(false) {}

MemoryCore::~MemoryCore() {
    if (expandable_) delete[] buffer_;
}

void MemoryCore::TakeFrom(MemoryCore& other) noexcept {
    if (this == &other) return;
    if (expandable_) delete[] buffer_;
    buffer_ = std::exchange(other.buffer_, nullptr);
    position_ = std::exchange(other.position_, 0);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    writable_ = other.writable_;
    expandable_ = other.expandable_;
}

void MemoryCore::Raise(const char* text) const {
    fail_(text);
    std::terminate();  // a Fail that returns is a programming error
}

void MemoryCore::EnsureWritable() const {
    if (!writable_) Raise("Stream does not support writing.");
}

void MemoryCore::Reallocate(uint64_t capacity) {
    if (capacity > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) {
        throw std::bad_alloc();
    }
    uint8_t* fresh = capacity ? new uint8_t[capacity]() : nullptr;
    const uint64_t keep = std::min(length_, capacity);
    if (keep) std::memcpy(fresh, buffer_, keep);
    delete[] buffer_;
    buffer_ = fresh;
    capacity_ = capacity;
    length_ = keep;
}

void MemoryCore::SetCapacity(uint64_t capacity) {
    if (capacity == capacity_) return;
    if (!expandable_) Raise("Memory stream is not expandable.");
    Reallocate(capacity);
}

bool MemoryCore::EnsureCapacity(uint64_t capacity) {
    if (capacity_ >= capacity) return false;
    const uint64_t doubled =
        capacity_ > std::numeric_limits<uint64_t>::max() / 2 ? capacity : capacity_ * 2;
    if (!expandable_) Raise("Memory stream is not expandable.");
    Reallocate(std::max({uint64_t{256}, capacity, doubled}));
    return true;
}

void MemoryCore::SetLength(uint64_t length) {
    EnsureWritable();
    EnsureCapacity(length);
    if (length > length_) std::memset(buffer_ + length_, 0, length - length_);
    length_ = length;
    if (position_ > length) position_ = length;
}

uint64_t MemoryCore::Seek(int64_t offset, int32_t origin) {
    uint64_t target = 0;
    const auto length = [this](uint64_t& size) {
        size = length_;
        return true;
    };
    switch (SeekTarget(offset, origin, position_, length, maxLength_, target)) {
        case SeekResult::BadOrigin:
            throw std::out_of_range("Argument origin is out of range.");
        case SeekResult::BeforeStart:
            Raise("An attempt was made to move the position before the beginning of the stream.");
        case SeekResult::TooFar:
            Raise("Stream was too long.");
        default:
            break;
    }
    position_ = target;
    return target;
}

uint64_t MemoryCore::Read(void* destination, uint64_t count) {
    if (position_ >= length_) return 0;
    const uint64_t n = std::min(count, length_ - position_);
    if (n) std::memcpy(destination, buffer_ + position_, n);
    position_ += n;
    return n;
}

uint64_t MemoryCore::Write(const void* source, uint64_t count) {
    if (count == 0) return 0;
    EnsureWritable();
    uint64_t end = 0;
    if (__builtin_add_overflow(position_, count, &end) || end > maxLength_) {
        Raise("Stream was too long.");
    }
    if (end > length_) SetLength(end);
    std::memcpy(buffer_ + position_, source, count);
    position_ = end;
    return count;
}

int32_t MemoryCore::ReadByte() {
    if (position_ >= length_) return -1;
    return buffer_[position_++];
}

void MemoryCore::WriteByte(uint8_t value) {
    EnsureWritable();
    if (position_ >= length_) {
        if (position_ >= maxLength_) Raise("Stream was too long.");
        SetLength(position_ + 1);
    }
    buffer_[position_++] = value;
}

}  // namespace Velnor::IO::detail
