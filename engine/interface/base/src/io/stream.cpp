#include "velnor/io/stream.h"

#include <algorithm>
#include <chrono>
#include <ios>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velnor/exceptions.h"
#include "velnor/text.h"

namespace Velnor::IO {

namespace {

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
    core_.Open(Text::ToUtf8(path), creationMode, accessMode);
}

uint64_t FileStream::GetLength() {
    uint64_t size = 0;
    if (!core_.Length(size)) ThrowIo("File length could not be determined.");
    return size;
}

void FileStream::SetLength(uint64_t length) {
    if (!core_.SetLength(length)) ThrowIo("File length could not be set.");
}

// ---- MemoryStream ----

namespace {
constexpr uint64_t kMaxMemoryLength = UINT64_MAX;
}  // namespace

MemoryStream::MemoryStream() noexcept : core_(ThrowIo, kMaxMemoryLength) {}

MemoryStream::MemoryStream(const void* data, uint64_t size) noexcept
    // Never written through: the view is neither writable nor expandable.
    : core_(ThrowIo, kMaxMemoryLength, static_cast<uint8_t*>(const_cast<void*>(data)), size,
            false) {}

MemoryStream::MemoryStream(MemoryStream&& other) noexcept : core_(ThrowIo, kMaxMemoryLength) {
    core_.TakeFrom(other.core_);
}

}  // namespace Velnor::IO
