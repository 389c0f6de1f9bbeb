#include "velnor/io/stream.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ios>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "velnor/exceptions.h"
#include "velnor/text.h"

namespace Velnor::IO {

namespace {

// The furthest a file position may go (off_t is signed) and a memory stream's.
constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint64_t kMaxMemoryLength = std::numeric_limits<uint64_t>::max();
// The kernel moves at most this much in one read or write call.
constexpr uint64_t kMaxTransfer = 0x7FFFF000;

int CreationFlags(uint32_t mode, uint32_t access) {
    switch (mode) {
        case 1:
            return O_CREAT | O_EXCL;
        case 2:
            // Emptying a file needs the right to write it (open(2) would truncate a file
            // opened for reading only).
            return (access & 2) ? O_CREAT | O_TRUNC : -1;
        case 3:
            return 0;
        case 4:
        case 6:
            return O_CREAT;
        case 5:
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

[[noreturn]] void ThrowIo(const char* message) { throw IOException(message); }

template <typename Promise, typename Fn>
void Settle(Promise& promise, Fn&& fn) {
    try {
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            promise.set_value();
        } else {
            promise.set_value(fn());
        }
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
}

std::vector<uint8_t> CopyBuffer(int32_t bufferSize) {
    if (bufferSize <= 0) throw std::out_of_range("Argument is out of range.");
    return std::vector<uint8_t>(static_cast<size_t>(bufferSize));
}

// The state of one CopyToAsync; shared by the steps that run on whichever thread resumes.
struct AsyncCopy {
    Stream* source;
    Stream* destination;
    std::vector<uint8_t> buffer;
    uint64_t total = 0;
    std::promise<uint64_t> done;
};

// Runs the copy until it ends or meets a future that is still pending; a pending one is
// awaited on a detached thread that then carries the copy on.
void RunCopy(std::shared_ptr<AsyncCopy> copy, std::future<uint64_t> pending, bool pendingIsRead) {
    try {
        for (;;) {
            if (!pending.valid()) {
                pending = copy->source->ReadAsync(copy->buffer.data(), copy->buffer.size());
                pendingIsRead = true;
            }
            if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                std::thread([copy, f = std::move(pending), pendingIsRead]() mutable {
                    f.wait();
                    RunCopy(std::move(copy), std::move(f), pendingIsRead);
                }).detach();
                return;
            }
            const uint64_t n = pending.get();
            if (pendingIsRead) {
                if (n == 0) {
                    copy->done.set_value(copy->total);
                    return;
                }
                pending = copy->destination->WriteAsync(copy->buffer.data(), n);
                pendingIsRead = false;
            } else {
                copy->total += n;
            }
        }
    } catch (...) {
        copy->done.set_exception(std::current_exception());
    }
}

}  // namespace

// ---- Stream ----

void Stream::SetPosition(uint64_t position) { Seek(static_cast<int64_t>(position), 0); }

int32_t Stream::ReadByte() {
    uint8_t byte = 0;
    return Read(&byte, 1) == 0 ? -1 : byte;
}

bool Stream::WriteByte(uint8_t value) { return Write(&value, 1) == 1; }

uint64_t Stream::CopyToDefault(Stream& destination) { return CopyTo(destination, bufferSize_); }

uint64_t Stream::CopyTo(Stream& destination, int32_t bufferSize) {
    std::vector<uint8_t> buffer = CopyBuffer(bufferSize);
    uint64_t total = 0;
    for (uint64_t n = Read(buffer.data(), buffer.size()); n != 0;
         n = Read(buffer.data(), buffer.size())) {
        total += destination.Write(buffer.data(), n);
    }
    return total;
}

std::future<uint64_t> Stream::ReadAsync(void* destination, uint64_t count) {
    std::promise<uint64_t> promise;
    Settle(promise, [&] { return Read(destination, count); });
    return promise.get_future();
}

std::future<uint64_t> Stream::WriteAsync(const void* source, uint64_t count) {
    std::promise<uint64_t> promise;
    Settle(promise, [&] { return Write(source, count); });
    return promise.get_future();
}

std::future<uint64_t> Stream::CopyToAsyncDefault(Stream& destination) {
    return CopyToAsync(destination, bufferSize_);
}

std::future<uint64_t> Stream::CopyToAsync(Stream& destination, int32_t bufferSize) {
    auto copy = std::make_shared<AsyncCopy>();
    std::future<uint64_t> result = copy->done.get_future();
    try {
        copy->buffer = CopyBuffer(bufferSize);
    } catch (...) {
        copy->done.set_exception(std::current_exception());
        return result;
    }
    copy->source = this;
    copy->destination = &destination;
    RunCopy(std::move(copy), {}, true);
    return result;
}

std::future<void> Stream::FlushAsync() {
    std::promise<void> promise;
    Settle(promise, [&] { Flush(); });
    return promise.get_future();
}

// ---- FileStream ----

FileStream::FileStream(std::u16string_view path, uint32_t creationMode, uint32_t accessMode,
                       uint32_t /*shareMode*/, uint32_t /*flags*/) {
    if (accessMode < 1 || accessMode > 3) throw std::out_of_range("Argument is out of range.");
    const std::string nativePath = Text::ToUtf8(path);
    const int creation = CreationFlags(creationMode, accessMode);
    if (creation < 0 || nativePath.empty()) return;
    const int flags = O_CLOEXEC | creation |
                      (accessMode == 1 ? O_RDONLY : accessMode == 2 ? O_WRONLY : O_RDWR);
    int fd;
    do {
        fd = ::open(nativePath.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    platform::UniqueFd file(fd);
    struct stat st {};
    // A folder is no file to stream, whichever way it was opened.
    if (!file || ::fstat(file.Get(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    fd_ = std::move(file);
    lengthKnown_ = S_ISREG(st.st_mode);
    lengthAtOpen_ = lengthKnown_ ? static_cast<uint64_t>(st.st_size) : 0;
    canRead_ = (accessMode & 1) != 0;
    canWrite_ = (accessMode & 2) != 0;
    canSeek_ = true;
}

FileStream::FileStream(platform::UniqueFd fd) : fd_(std::move(fd)) {
    canRead_ = canWrite_ = canSeek_ = fd_.Valid();
}

FileStream::FileStream(Borrowed descriptor)
    : fd_(descriptor.fd),
      borrowed_(true),
      lengthAtOpen_(descriptor.length),
      lengthKnown_(descriptor.fd >= 0),
      canRead_(descriptor.fd >= 0),
      canSeek_(descriptor.fd >= 0) {}

FileStream::FileStream(FileStream&& other) noexcept { *this = std::move(other); }

FileStream& FileStream::operator=(FileStream&& other) noexcept {
    if (this == &other) return *this;
    Close();
    borrowed_ = std::exchange(other.borrowed_, false);
    lengthAtOpen_ = std::exchange(other.lengthAtOpen_, 0);
    lengthKnown_ = std::exchange(other.lengthKnown_, false);
    fd_ = std::move(other.fd_);
    canRead_ = std::exchange(other.canRead_, false);
    canWrite_ = std::exchange(other.canWrite_, false);
    canSeek_ = std::exchange(other.canSeek_, false);
    position_ = std::exchange(other.position_, 0);
    return *this;
}

FileStream::~FileStream() { Close(); }

void FileStream::Close() noexcept {
    if (borrowed_) fd_.Release();
    borrowed_ = false;
    fd_.Reset();
}

bool FileStream::Length(uint64_t& size) const {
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

uint64_t FileStream::GetLength() {
    uint64_t size = 0;
    if (!Length(size)) ThrowIo("File length could not be determined.");
    return size;
}

void FileStream::SetLength(uint64_t length) {
    const uint64_t old = position_;
    if (old != length) Seek(static_cast<int64_t>(length), 0);
    int rc = -1;
    if (fd_ && length <= kMaxPosition) {
        do {
            rc = ::ftruncate(fd_.Get(), static_cast<off_t>(length));
        } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) ThrowIo("File length could not be set.");
    if (old < length) {
        Seek(static_cast<int64_t>(old), 0);
    } else if (old > length) {
        Seek(0, 2);
    }
}

uint64_t FileStream::Seek(int64_t offset, int32_t origin) {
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
uint64_t FileStream::Transfer(bool allowed, uint64_t count, bool stopWhenShort, Io io) {
    if (!fd_ || !allowed || count == 0) return 0;
    uint64_t total = 0;
    while (total < count) {
        const uint64_t chunk = std::min(count - total, kMaxTransfer);
        const ssize_t n = io(total, chunk, static_cast<off_t>(position_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
        position_ += static_cast<uint64_t>(n);
        if (stopWhenShort && static_cast<uint64_t>(n) < chunk) break;
    }
    return total;
}

uint64_t FileStream::Read(void* destination, uint64_t count) {
    auto* out = static_cast<uint8_t*>(destination);
    return Transfer(canRead_, count, true, [&](uint64_t done, uint64_t n, off_t at) {
        return ::pread(fd_.Get(), out + done, n, at);
    });
}

uint64_t FileStream::Write(const void* source, uint64_t count) {
    const auto* in = static_cast<const uint8_t*>(source);
    return Transfer(canWrite_, count, false, [&](uint64_t done, uint64_t n, off_t at) {
        return ::pwrite(fd_.Get(), in + done, n, at);
    });
}

// ---- MemoryStream ----

MemoryStream::MemoryStream() noexcept = default;

MemoryStream::MemoryStream(uint64_t capacity) { SetCapacity(capacity); }

MemoryStream::MemoryStream(const void* data, uint64_t size) noexcept
    // Never written through: the view is neither writable nor expandable.
    : MemoryStream(const_cast<void*>(data), size, false) {}

MemoryStream::MemoryStream(void* buffer, uint64_t size, bool writable) noexcept
    : buffer_(static_cast<uint8_t*>(buffer)),
      length_(size),
      capacity_(size),
      writable_(writable),
      expandable_(false) {}

MemoryStream::MemoryStream(MemoryStream&& other) noexcept { *this = std::move(other); }

MemoryStream& MemoryStream::operator=(MemoryStream&& other) noexcept {
    if (this == &other) return *this;
    if (expandable_) delete[] buffer_;
    buffer_ = std::exchange(other.buffer_, nullptr);
    position_ = std::exchange(other.position_, 0);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    writable_ = other.writable_;
    expandable_ = other.expandable_;
    return *this;
}

MemoryStream::~MemoryStream() {
    if (expandable_) delete[] buffer_;
}

void MemoryStream::EnsureWritable() const {
    if (!writable_) ThrowIo("Stream does not support writing.");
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

void MemoryStream::SetCapacity(uint64_t capacity) {
    if (capacity == capacity_) return;
    if (!expandable_) ThrowIo("Memory stream is not expandable.");
    Reallocate(capacity);
}

bool MemoryStream::EnsureCapacity(uint64_t capacity) {
    if (capacity_ >= capacity) return false;
    const uint64_t doubled =
        capacity_ > std::numeric_limits<uint64_t>::max() / 2 ? capacity : capacity_ * 2;
    if (!expandable_) ThrowIo("Memory stream is not expandable.");
    Reallocate(std::max({uint64_t{256}, capacity, doubled}));
    return true;
}

void MemoryStream::SetLength(uint64_t length) {
    EnsureWritable();
    EnsureCapacity(length);
    if (length > length_) std::memset(buffer_ + length_, 0, length - length_);
    length_ = length;
    if (position_ > length) position_ = length;
}

uint64_t MemoryStream::Seek(int64_t offset, int32_t origin) {
    uint64_t target = 0;
    const auto length = [this](uint64_t& size) {
        size = length_;
        return true;
    };
    switch (SeekTarget(offset, origin, position_, length, kMaxMemoryLength, target)) {
        case SeekResult::BadOrigin:
            throw std::out_of_range("Argument origin is out of range.");
        case SeekResult::BeforeStart:
            ThrowIo("An attempt was made to move the position before the beginning of the stream.");
        case SeekResult::TooFar:
            ThrowIo("Stream was too long.");
        default:
            break;
    }
    position_ = target;
    return target;
}

uint64_t MemoryStream::Read(void* destination, uint64_t count) {
    if (position_ >= length_) return 0;
    const uint64_t n = std::min(count, length_ - position_);
    if (n) std::memcpy(destination, buffer_ + position_, n);
    position_ += n;
    return n;
}

uint64_t MemoryStream::Write(const void* source, uint64_t count) {
    if (count == 0) return 0;
    EnsureWritable();
    uint64_t end = 0;
    if (__builtin_add_overflow(position_, count, &end) || end > kMaxMemoryLength) {
        ThrowIo("Stream was too long.");
    }
    if (end > length_) SetLength(end);
    std::memcpy(buffer_ + position_, source, count);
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
        if (position_ >= kMaxMemoryLength) ThrowIo("Stream was too long.");
        SetLength(position_ + 1);
    }
    buffer_[position_++] = value;
    return true;
}

}  // namespace Velnor::IO
