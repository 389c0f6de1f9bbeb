#include "kestrin/io/stream.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/text.h"

namespace Kestrin::IO {

// ---- Stream ----

int32_t Stream::ReadByte() {
    uint8_t value = 0;
    return Read(&value, 0, 1) == 1 ? value : -1;
}

bool Stream::WriteByte(uint8_t value) { return Write(&value, 0, 1) == 1; }

uint64_t Stream::CopyTo(Stream& destination, int32_t blockSize) {
    if (blockSize < 0) throw std::length_error("CopyTo block size is negative.");
    if (blockSize == 0) return 0;
    std::vector<uint8_t> block(static_cast<size_t>(blockSize));
    uint64_t total = 0;
    for (uint64_t n = Read(block.data(), 0, block.size()); n != 0;
         n = Read(block.data(), 0, block.size())) {
        total += destination.Write(block.data(), 0, n);
    }
    return total;
}

void Stream::EnsureWritable() {
    if (!CanWrite()) throw StreamFailure("Stream does not support writing.");
}

// ---- FileStream ----

namespace {

// One platform read or write moves at most this many bytes (the count is 32-bit there).
constexpr uint64_t kMaxTransfer = 0xFFFFFFFFu;

int OpenFlagsForMode(int32_t mode) {
    switch (mode) {
        case FileModeCreateNew:
            return O_CREAT | O_EXCL;
        case FileModeCreate:
            return O_CREAT | O_TRUNC;
        case FileModeOpen:
            return 0;
        case FileModeOpenOrCreate:
        case FileModeAppend:
            return O_CREAT;
        case FileModeTruncate:
            return O_TRUNC;
        default:
            return -1;
    }
}

// The size of what fd refers to; a block device has none in its status, the device knows it.
bool DescriptorSize(int fd, int64_t& size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISBLK(st.st_mode)) {
        size = st.st_size;
        return true;
    }
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
    size = static_cast<int64_t>(bytes);
    return true;
}

}  // namespace

int FileStream::GetDesiredAccess(int32_t access) {
    switch (access) {
        case FileAccessRead:
            return O_RDONLY;
        case FileAccessWrite:
            return O_WRONLY;
        case FileAccessReadWrite:
            return O_RDWR;
        default:
            throw std::out_of_range("Argument access is out of range.");
    }
}

FileStream::FileStream(const std::u16string& path, int32_t mode, int32_t access) {
    const int accessFlags = GetDesiredAccess(access);
    const int modeFlags = OpenFlagsForMode(mode);
    if (modeFlags < 0) return;
    // Emptying a file needs the right to write it.
    if ((modeFlags & O_TRUNC) && !(access & FileAccessWrite)) return;
    const std::string native = platform::ToUtf8(path);
    int fd;
    do {
        fd = ::open(native.c_str(), accessFlags | modeFlags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    fd_.Reset(fd);
    canRead_ = (access & FileAccessRead) != 0;
    canWrite_ = (access & FileAccessWrite) != 0;
    canSeek_ = true;
}

FileStream::FileStream(platform::UniqueFd fd) : fd_(std::move(fd)) {
    canRead_ = canWrite_ = canSeek_ = fd_.Valid();
}

FileStream::FileStream(FileStream&& other) noexcept
    : Stream(other),
      fd_(std::move(other.fd_)),
      canRead_(std::exchange(other.canRead_, false)),
      canWrite_(std::exchange(other.canWrite_, false)),
      canSeek_(std::exchange(other.canSeek_, false)),
      position_(std::exchange(other.position_, 0)) {}

FileStream& FileStream::operator=(FileStream&& other) noexcept {
    if (this != &other) {
        Stream::operator=(other);
        fd_ = std::move(other.fd_);
        canRead_ = std::exchange(other.canRead_, false);
        canWrite_ = std::exchange(other.canWrite_, false);
        canSeek_ = std::exchange(other.canSeek_, false);
        position_ = std::exchange(other.position_, 0);
    }
    return *this;
}

int64_t FileStream::GetLength() {
    int64_t size = 0;
    if (!fd_.Valid() || !DescriptorSize(fd_.Get(), size)) {
        throw StreamFailure("File length could not be determined.");
    }
    return size;
}

void FileStream::SetLength(int64_t length) {
    const int64_t oldPosition = position_;
    if (oldPosition != length) Seek(length, SeekBegin);
    int rc = -1;
    if (fd_.Valid() && length >= 0) {
        do {
            rc = ::ftruncate(fd_.Get(), length);
        } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) throw StreamFailure("File length could not be set.");
    if (oldPosition == length) return;
    if (oldPosition < length) {
        Seek(oldPosition, SeekBegin);
    } else {
        Seek(0, SeekEnd);
    }
}

int64_t FileStream::Seek(int64_t offset, int32_t origin) {
    if (!fd_.Valid()) return position_;
    int64_t base;
    switch (origin) {
        case SeekBegin:
            base = 0;
            break;
        case SeekCurrent:
            base = position_;
            break;
        case SeekEnd:
            if (!DescriptorSize(fd_.Get(), base)) return position_;
            break;
        default:
            return position_;
    }
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return position_;
    position_ = target;
    return position_;
}

// One pread or pwrite at the stream's position, retried only when interrupted.
template <typename Call>
uint64_t FileStream::Transfer(bool allowed, uint64_t count, Call call) {
    if (!fd_.Valid() || !allowed || count == 0) return 0;
    const size_t n = static_cast<size_t>(std::min(count, kMaxTransfer));
    ssize_t moved;
    do {
        moved = call(n);
    } while (moved < 0 && errno == EINTR);
    if (moved <= 0) return 0;
    position_ += moved;
    return static_cast<uint64_t>(moved);
}

uint64_t FileStream::Read(uint8_t* buffer, uint64_t offset, uint64_t count) {
    return Transfer(canRead_, count,
                    [&](size_t n) { return ::pread(fd_.Get(), buffer + offset, n, position_); });
}

uint64_t FileStream::Write(const uint8_t* buffer, uint64_t offset, uint64_t count) {
    return Transfer(canWrite_, count,
                    [&](size_t n) { return ::pwrite(fd_.Get(), buffer + offset, n, position_); });
}

// ---- MemoryStream ----

MemoryStream::MemoryStream(uint64_t capacity) { SetCapacity(capacity); }

MemoryStream::MemoryStream(uint8_t* buffer, uint64_t size, bool writable)
    : buffer_(buffer), length_(size), capacity_(size), writable_(writable), expandable_(false) {}

MemoryStream::MemoryStream(const uint8_t* bytes, uint64_t size)
    // Never written through: the stream is not writable and not expandable.
    : MemoryStream(const_cast<uint8_t*>(bytes), size, false) {}

MemoryStream::MemoryStream(MemoryStream&& other) noexcept
    : Stream(other),
      buffer_(std::exchange(other.buffer_, nullptr)),
      position_(std::exchange(other.position_, 0)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      writable_(other.writable_),
      expandable_(other.expandable_) {}

MemoryStream& MemoryStream::operator=(MemoryStream&& other) noexcept {
    if (this != &other) {
        if (expandable_) delete[] buffer_;
        Stream::operator=(other);
        buffer_ = std::exchange(other.buffer_, nullptr);
        position_ = std::exchange(other.position_, 0);
        length_ = std::exchange(other.length_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        writable_ = other.writable_;
        expandable_ = other.expandable_;
    }
    return *this;
}

MemoryStream::~MemoryStream() {
    if (expandable_) delete[] buffer_;
}

uint64_t MemoryStream::GrownCapacity(uint64_t current, uint64_t needed) {
    const uint64_t doubled =
        current > std::numeric_limits<uint64_t>::max() / 2 ? needed : current * 2;
    return std::max({uint64_t{256}, needed, doubled});
}

void MemoryStream::Reallocate(uint64_t capacity) {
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

void MemoryStream::SetLength(int64_t length) {
    EnsureWritable();
    if (length < 0) throw std::out_of_range("Argument length is out of range.");
    const uint64_t n = static_cast<uint64_t>(length);
    if (n > capacity_) {
        const uint64_t grown = GrownCapacity(capacity_, n);
        if (!expandable_) throw StreamFailure("Memory stream is not expandable.");
        Reallocate(grown);
    }
    if (n > length_) std::memset(buffer_ + length_, 0, n - length_);
    length_ = n;
    if (position_ > n) position_ = n;
}

int64_t MemoryStream::Seek(int64_t offset, int32_t origin) {
    int64_t base;
    switch (origin) {
        case SeekBegin:
            base = 0;
            break;
        case SeekCurrent:
            base = static_cast<int64_t>(position_);
            break;
        case SeekEnd:
            base = static_cast<int64_t>(length_);
            break;
        default:
            throw std::out_of_range("Argument origin is out of range.");
    }
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target)) {
        throw StreamFailure("Stream was too long.");
    }
    if (target < 0) {
        throw StreamFailure(
            "An attempt was made to move the position before the beginning of the stream.");
    }
    position_ = static_cast<uint64_t>(target);
    return target;
}

uint64_t MemoryStream::Read(uint8_t* buffer, uint64_t offset, uint64_t count) {
    if (position_ >= length_) return 0;
    const uint64_t n = std::min(count, length_ - position_);
    if (n) std::memcpy(buffer + offset, buffer_ + position_, n);
    position_ += n;
    return n;
}

uint64_t MemoryStream::Write(const uint8_t* buffer, uint64_t offset, uint64_t count) {
    if (count == 0) return 0;
    EnsureWritable();
    uint64_t end;
    if (__builtin_add_overflow(position_, count, &end) ||
        end > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw StreamFailure("Stream was too long.");
    }
    if (end > length_) SetLength(static_cast<int64_t>(end));
    std::memcpy(buffer_ + position_, buffer + offset, count);
    position_ = end;
    return count;
}

int32_t MemoryStream::ReadByte() {
    if (position_ >= length_) return -1;
    return buffer_[position_++];
}

bool MemoryStream::WriteByte(uint8_t value) {
    EnsureWritable();
    if (position_ >= length_) {
        if (position_ >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            throw StreamFailure("Stream was too long.");
        }
        SetLength(static_cast<int64_t>(position_ + 1));
    }
    buffer_[position_++] = value;
    return true;
}

void MemoryStream::SetCapacity(uint64_t capacity) {
    if (!expandable_) {
        if (capacity != capacity_) throw StreamFailure("Memory stream is not expandable.");
        return;
    }
    if (capacity != capacity_) Reallocate(capacity);
}

bool MemoryStream::EnsureCapacity(uint64_t capacity) {
    if (capacity_ >= capacity) return false;
    const uint64_t grown = GrownCapacity(capacity_, capacity);
    if (!expandable_) throw StreamFailure("Memory stream is not expandable.");
    Reallocate(grown);
    return true;
}

}  // namespace Kestrin::IO
