#include "kestrin/io/stream.h"

#include <fcntl.h>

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

[[noreturn]] void ThrowStreamFailure(const char* text) { throw StreamFailure(text); }

// The largest length and position the interface's signed 64-bit values can show.
constexpr uint64_t kMaxLength = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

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
    GetDesiredAccess(access);
    // Emptying a file needs the right to write it.
    if (mode == FileModeCreate && !(access & FileAccessWrite)) return;
    core_.Open(platform::ToUtf8(path), static_cast<uint32_t>(mode), static_cast<uint32_t>(access));
}

FileStream::FileStream(platform::UniqueFd fd) { core_.Adopt(std::move(fd)); }

FileStream::FileStream(FileStream&& other) noexcept : Stream(other) { core_.TakeFrom(other.core_); }

FileStream& FileStream::operator=(FileStream&& other) noexcept {
    if (this != &other) {
        Stream::operator=(other);
        core_.TakeFrom(other.core_);
    }
    return *this;
}

int64_t FileStream::GetLength() {
    uint64_t size = 0;
    if (!core_.Length(size)) throw StreamFailure("File length could not be determined.");
    return static_cast<int64_t>(size);
}

void FileStream::SetLength(int64_t length) {
    if (length < 0 || !core_.SetLength(static_cast<uint64_t>(length))) {
        throw StreamFailure("File length could not be set.");
    }
}

uint64_t FileStream::Read(uint8_t* buffer, uint64_t offset, uint64_t count) {
    return core_.Read(buffer + offset, count, false);
}

uint64_t FileStream::Write(const uint8_t* buffer, uint64_t offset, uint64_t count) {
    return core_.Write(buffer + offset, count, false);
}

// ---- MemoryStream ----

MemoryStream::MemoryStream() noexcept : core_(ThrowStreamFailure, kMaxLength) {}

MemoryStream::MemoryStream(uint64_t capacity) : MemoryStream() { core_.SetCapacity(capacity); }

MemoryStream::MemoryStream(uint8_t* buffer, uint64_t size, bool writable) noexcept
    : core_(ThrowStreamFailure, kMaxLength, buffer, size, writable) {}

MemoryStream::MemoryStream(const uint8_t* bytes, uint64_t size) noexcept
    // Never written through: the stream is not writable and not expandable.
    : MemoryStream(const_cast<uint8_t*>(bytes), size, false) {}

MemoryStream::MemoryStream(MemoryStream&& other) noexcept
    : Stream(other), core_(ThrowStreamFailure, kMaxLength) {
    core_.TakeFrom(other.core_);
}

MemoryStream& MemoryStream::operator=(MemoryStream&& other) noexcept {
    if (this != &other) {
        Stream::operator=(other);
        core_.TakeFrom(other.core_);
    }
    return *this;
}

void MemoryStream::SetLength(int64_t length) {
    core_.EnsureWritable();
    if (length < 0) throw std::out_of_range("Argument length is out of range.");
    core_.SetLength(static_cast<uint64_t>(length));
}

}  // namespace Kestrin::IO
