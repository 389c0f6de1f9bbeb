#include "velnor/io/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ios>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "velnor/exceptions.h"
#include "velnor/text.h"

namespace Velnor::IO {

namespace {

[[noreturn]] void ThrowIo(const char* message) { throw IOException(message); }

// The kernel moves at most this much in one read or write call.
constexpr uint64_t kMaxTransfer = 0x7FFFF000;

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
    int flags = O_CLOEXEC;
    switch (accessMode) {
        case 1:
            flags |= O_RDONLY;
            break;
        case 2:
            flags |= O_WRONLY;
            break;
        case 3:
            flags |= O_RDWR;
            break;
        default:
            throw std::out_of_range("Argument is out of range.");
    }
    switch (creationMode) {
        case 1:
            flags |= O_CREAT | O_EXCL;
            break;
        case 2:
            flags |= O_CREAT | O_TRUNC;
            break;
        case 3:
            break;
        case 4:
        case 6:
            flags |= O_CREAT;
            break;
        case 5:
            // Truncating needs write access, as on the platform the callers were written for.
            if ((accessMode & 2) == 0) return;
            flags |= O_TRUNC;
            break;
        default:
            return;
    }
    const std::string native = Text::ToUtf8(path);
    if (native.empty()) return;
    int fd;
    do {
        fd = ::open(native.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    platform::UniqueFd file(fd);
    struct stat st {};
    if (!file || ::fstat(file.Get(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    fd_ = std::move(file);
    canRead_ = (accessMode & 1) != 0;
    canWrite_ = (accessMode & 2) != 0;
    canSeek_ = true;
}

uint64_t FileStream::GetLength() {
    struct stat st {};
    if (!fd_ || ::fstat(fd_.Get(), &st) != 0) ThrowIo("File length could not be determined.");
    return static_cast<uint64_t>(st.st_size);
}

void FileStream::SetLength(uint64_t length) {
    const uint64_t old = position_;
    if (old != length) Seek(static_cast<int64_t>(length), 0);
    if (!fd_ || length > static_cast<uint64_t>(INT64_MAX) ||
        ::ftruncate(fd_.Get(), static_cast<off_t>(length)) != 0) {
        ThrowIo("File length could not be set.");
    }
    if (old < length) {
        Seek(static_cast<int64_t>(old), 0);
    } else if (old > length) {
        Seek(0, 2);
    }
}

uint64_t FileStream::Seek(int64_t offset, int32_t origin) {
    if (!fd_) return position_;
    __int128 base;
    switch (origin) {
        case 0:
            base = 0;
            break;
        case 1:
            base = position_;
            break;
        case 2: {
            struct stat st {};
            if (::fstat(fd_.Get(), &st) != 0) return position_;
            base = st.st_size;
            break;
        }
        default:
            return position_;
    }
    const __int128 target = base + offset;
    if (target < 0 || target > INT64_MAX) return position_;
    position_ = static_cast<uint64_t>(target);
    return position_;
}

// One pread or pwrite per call unless the count passes the kernel's per-call limit; the
// position advances by what moved. A failure before anything moved gives 0. Reads stop at
// a short transfer (the end of the file).
template <typename Io>
uint64_t FileStream::Transfer(uint64_t count, bool stopWhenShort, Io io) {
    if (count == 0 || !fd_) return 0;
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
    return Transfer(count, true, [&](uint64_t done, uint64_t n, off_t at) {
        return ::pread(fd_.Get(), out + done, n, at);
    });
}

uint64_t FileStream::Write(const void* source, uint64_t count) {
    const auto* in = static_cast<const uint8_t*>(source);
    return Transfer(count, false, [&](uint64_t done, uint64_t n, off_t at) {
        return ::pwrite(fd_.Get(), in + done, n, at);
    });
}

// ---- MemoryStream ----

MemoryStream::MemoryStream(const void* data, uint64_t size) noexcept
    : buffer_(static_cast<uint8_t*>(const_cast<void*>(data))),
      length_(size),
      capacity_(size),
      writable_(false),
      expandable_(false) {}

MemoryStream::MemoryStream(MemoryStream&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)),
      position_(other.position_),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      writable_(other.writable_),
      expandable_(std::exchange(other.expandable_, false)) {}

MemoryStream::~MemoryStream() {
    if (expandable_) delete[] buffer_;
}

void MemoryStream::EnsureWritable() {
    if (!CanWrite()) ThrowIo("Stream does not support writing.");
}

void MemoryStream::EnsureCapacity(uint64_t size) {
    SetCapacity(std::max({size, uint64_t{256}, capacity_ * 2}));
}

void MemoryStream::SetCapacity(uint64_t capacity) {
    if (capacity == capacity_) return;
    if (!expandable_) ThrowIo("Memory stream is not expandable.");
    auto* fresh = new uint8_t[capacity]();
    if (length_ != 0) std::memcpy(fresh, buffer_, length_);
    delete[] buffer_;
    buffer_ = fresh;
    capacity_ = capacity;
}

void MemoryStream::SetLength(uint64_t length) {
    EnsureWritable();
    if (length > capacity_) {
        EnsureCapacity(length);
    } else if (length > length_) {
        std::memset(buffer_ + length_, 0, length - length_);
    }
    length_ = length;
    if (position_ > length) position_ = length;
}

uint64_t MemoryStream::Seek(int64_t offset, int32_t origin) {
    __int128 target;
    switch (origin) {
        case 0:
            target = offset;
            break;
        case 1:
            target = static_cast<__int128>(position_) + offset;
            break;
        case 2:
            target = static_cast<__int128>(length_) + offset;
            break;
        default:
            throw std::out_of_range("Argument origin is out of range.");
    }
    if (target < 0) {
        ThrowIo("An attempt was made to move the position before the beginning of the stream.");
    }
    position_ = static_cast<uint64_t>(target);
    return position_;
}

uint64_t MemoryStream::Read(void* destination, uint64_t count) {
    if (position_ >= length_) return 0;
    const uint64_t n = std::min(count, length_ - position_);
    if (n == 0) return 0;
    std::memcpy(destination, buffer_ + position_, n);
    position_ += n;
    return n;
}

uint64_t MemoryStream::Write(const void* source, uint64_t count) {
    if (count == 0) return 0;
    EnsureWritable();
    const uint64_t end = position_ + count;
    if (end < position_) ThrowIo("Stream was too long.");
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
    if (position_ == UINT64_MAX) ThrowIo("Stream was too long.");
    if (position_ >= length_) SetLength(position_ + 1);
    buffer_[position_++] = value;
    return true;
}

}  // namespace Velnor::IO
