// The suite's byte streams, `Velnor::IO::Stream`, and their general implementations:
// FileStream (a file by path or by descriptor), MemoryStream (a growable buffer of its own,
// or bytes the caller owns) and the two forwarders DelegatingStreamRef (borrows its inner
// stream) and DelegatingStreamPtr (shares it). The engine reads scanned files and its
// signature databases through them; the service hashes files, keeps its per-volume cache
// files and reads raw FAT volumes with them.
//
// Lengths, positions and counts are 64-bit throughout. Failures named below throw by value:
// IOException (a std::ios_base::failure, velnor/exceptions.h) for I/O failures, std::out_of_range
// for bad arguments, NotSupportedException from derived streams that leave an operation
// out. A stream is used by one thread at a time; nothing here locks.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace Velnor::IO {

enum class SeekOrigin : int32_t { Begin = 0, Current = 1, End = 2 };

class Stream {
  public:
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    virtual ~Stream() = default;

    virtual bool CanRead() = 0;
    virtual bool CanSeek() = 0;
    virtual bool CanWrite() = 0;
    virtual uint64_t GetLength() = 0;
    virtual void SetLength(uint64_t length) = 0;
    virtual uint64_t GetPosition() = 0;
    // Seek to position from the beginning.
    virtual void SetPosition(uint64_t position);
    // origin 0 begin, 1 current, 2 end; returns the new position.
    virtual uint64_t Seek(int64_t offset, int32_t origin) = 0;
    // Reads up to count bytes into destination; returns the number read, 0 at the end.
    virtual uint64_t Read(void* destination, uint64_t count) = 0;
    // Writes count bytes from source; returns the number written.
    virtual uint64_t Write(const void* source, uint64_t count) = 0;
    // The next byte (0-255), or -1 at the end.
    virtual int32_t ReadByte();
    // True when the byte was written.
    virtual bool WriteByte(uint8_t value);
    // CopyTo with this stream's buffer size.
    virtual uint64_t CopyToDefault(Stream& destination);
    // Moves the bytes from this stream's position to its end into destination, bufferSize
    // at a time; returns the total that destination's Write reported. A bufferSize below 1
    // throws std::out_of_range "Argument is out of range.".
    virtual uint64_t CopyTo(Stream& destination, int32_t bufferSize);
    // Read and Write done at once on the caller's thread: the futures come back complete.
    // Derived streams whose I/O really is asynchronous override them.
    virtual std::future<uint64_t> ReadAsync(void* destination, uint64_t count);
    virtual std::future<uint64_t> WriteAsync(const void* source, uint64_t count);
    virtual std::future<uint64_t> CopyToAsyncDefault(Stream& destination);
    // Copies through ReadAsync and WriteAsync. While their futures come back complete the
    // copy runs on the caller's thread; at the first one that is still pending it goes on in
    // a detached thread, so both streams must stay alive and untouched until the returned
    // future completes. Errors are stored in the future.
    virtual std::future<uint64_t> CopyToAsync(Stream& destination, int32_t bufferSize);
    virtual void Flush() = 0;
    virtual std::future<void> FlushAsync();

    int32_t BufferSize() const noexcept { return bufferSize_; }

  private:
    int32_t bufferSize_ = 4096;
};

// A file by descriptor, read and written with pread/pwrite at the stream's own position, so
// the descriptor's file offset is never used and a file truncated under the stream just
// reads short. Counts up to the kernel's per-call limit take one system call, larger ones
// several. The open never throws: a failed open leaves a closed stream whose CanRead,
// CanWrite and CanSeek are false; Read and Write then give 0 and Seek keeps the position.
class FileStream : public Stream {
  public:
    // creationMode 1 create new, 2 create always, 3 open existing, 4 open always,
    // 5 truncate existing, 6 open always; the modes that empty a file (2, 5) need write
    // access and open nothing without it. accessMode 1 read, 2 write, 3 both, anything
    // else throws std::out_of_range "Argument is out of range." before touching the disk.
    // shareMode and flags are accepted for the callers' sake; the platform has neither.
    // Folders are not opened. The path is a native path.
    FileStream(std::u16string_view path, uint32_t creationMode, uint32_t accessMode,
               uint32_t shareMode = 0, uint32_t flags = 0);
    // Takes ownership of fd; a valid fd gives a readable, writable, seekable stream.
    explicit FileStream(platform::UniqueFd fd);
    // Reads a descriptor the caller opened and keeps open for the stream's life; the
    // stream never closes it. length is the file's length by the caller's own status call.
    struct Borrowed {
        int fd;
        uint64_t length;
    };
    explicit FileStream(Borrowed descriptor);
    // The source is left closed.
    FileStream(FileStream&& other) noexcept;
    FileStream& operator=(FileStream&& other) noexcept;
    ~FileStream() override;

    bool IsOpen() const noexcept { return fd_.Valid(); }
    bool CanRead() override { return canRead_; }
    bool CanSeek() override { return canSeek_; }
    bool CanWrite() override { return canWrite_; }
    // The size of the file, or of the block device, behind the descriptor. Throws
    // ios_base::failure "File length could not be determined." when it cannot be had.
    uint64_t GetLength() override;
    // Throws ios_base::failure "File length could not be set." (at most 2^63 - 1). A
    // position beyond the new length moves to the new end; otherwise it stays.
    void SetLength(uint64_t length) override;
    uint64_t GetPosition() override { return position_; }
    // A target before the start or beyond 2^63 - 1, a bad origin or a closed stream fails:
    // the position stays. Returns the position either way.
    uint64_t Seek(int64_t offset, int32_t origin) override;
    // Reads stop at a short read (the end of the file).
    uint64_t Read(void* destination, uint64_t count) override;
    uint64_t Write(const void* source, uint64_t count) override;
    void Flush() override {}

    // The descriptor, -1 while closed (borrowed; the stream keeps owning it).
    int Descriptor() const noexcept { return fd_.Get(); }
    // The regular file's length when it was opened, without asking the file again (false
    // for a device or an adopted descriptor); GetLength asks the file as it is now.
    bool LengthAtOpen(uint64_t& size) const noexcept {
        size = lengthAtOpen_;
        return lengthKnown_;
    }

  private:
    bool Length(uint64_t& size) const;
    template <typename Io>
    uint64_t Transfer(bool allowed, uint64_t count, bool stopWhenShort, Io io);
    void Close() noexcept;

    platform::UniqueFd fd_;
    bool borrowed_ = false;  // fd_ is the caller's: released, never closed
    uint64_t lengthAtOpen_ = 0;
    bool lengthKnown_ = false;
    bool canRead_ = false;
    bool canWrite_ = false;
    bool canSeek_ = false;
    uint64_t position_ = 0;
};

// Bytes in memory: a buffer the stream owns and grows (expandable: to at least 256 bytes,
// at least doubling), or the caller's bytes, which it never reallocates or frees and which
// must outlive it. A failed operation leaves the stream unchanged.
class MemoryStream : public Stream {
  public:
    // Empty, writable and expandable.
    MemoryStream() noexcept;
    // The same with capacity bytes reserved.
    explicit MemoryStream(uint64_t capacity);
    // A read-only view of the caller's size bytes.
    MemoryStream(const void* data, uint64_t size) noexcept;
    // A fixed-size stream over the caller's buffer (length and capacity = size); read-only
    // unless writable.
    MemoryStream(void* buffer, uint64_t size, bool writable) noexcept;
    // The source is left empty and owning nothing.
    MemoryStream(MemoryStream&& other) noexcept;
    MemoryStream& operator=(MemoryStream&& other) noexcept;
    ~MemoryStream() override;

    bool CanRead() override { return true; }
    bool CanSeek() override { return true; }
    bool CanWrite() override { return writable_; }
    uint64_t GetLength() override { return length_; }
    // Growing zero-fills; a position beyond the new length moves to it. Throws
    // "Stream does not support writing." when read-only.
    void SetLength(uint64_t length) override;
    uint64_t GetPosition() override { return position_; }
    // The target may lie beyond the length. Throws std::out_of_range "Argument origin is out
    // of range.", ios_base::failure "An attempt was made to move the position before the
    // beginning of the stream." and "Stream was too long." for one past 2^64 - 1.
    uint64_t Seek(int64_t offset, int32_t origin) override;
    uint64_t Read(void* destination, uint64_t count) override;
    // Writing past the length (after a Seek) zero-fills the gap. Throws when read-only
    // (except for count 0), "Memory stream is not expandable." when a fixed buffer would
    // have to grow, "Stream was too long." when position + count passes 2^64 - 1.
    uint64_t Write(const void* source, uint64_t count) override;
    int32_t ReadByte() override;
    bool WriteByte(uint8_t value) override;
    void Flush() override {}

    uint64_t Capacity() const noexcept { return capacity_; }
    // Reallocates to exactly capacity bytes, cutting the content to it. "Memory stream is
    // not expandable." for a change of a fixed buffer.
    void SetCapacity(uint64_t capacity);
    // Grows the buffer (by the rule above) when it holds fewer than capacity bytes; true
    // when it grew.
    bool EnsureCapacity(uint64_t capacity);
    // The bytes (borrowed; valid until the stream grows or goes away).
    const uint8_t* Data() const noexcept { return buffer_; }

  private:
    void EnsureWritable() const;
    void Reallocate(uint64_t capacity);

    uint8_t* buffer_ = nullptr;
    uint64_t position_ = 0;
    uint64_t length_ = 0;
    uint64_t capacity_ = 0;
    bool writable_ = true;
    bool expandable_ = true;
};

namespace detail {

// Forwards every operation from CanRead to CopyToAsync to the stream `Holder` points to.
template <typename Holder>
class ForwardingStream : public Stream {
  public:
    explicit ForwardingStream(Holder inner) noexcept : inner_(std::move(inner)) {}

    bool CanRead() override { return inner_->CanRead(); }
    bool CanSeek() override { return inner_->CanSeek(); }
    bool CanWrite() override { return inner_->CanWrite(); }
    uint64_t GetLength() override { return inner_->GetLength(); }
    void SetLength(uint64_t length) override { inner_->SetLength(length); }
    uint64_t GetPosition() override { return inner_->GetPosition(); }
    void SetPosition(uint64_t position) override { inner_->SetPosition(position); }
    uint64_t Seek(int64_t offset, int32_t origin) override { return inner_->Seek(offset, origin); }
    uint64_t Read(void* d, uint64_t n) override { return inner_->Read(d, n); }
    uint64_t Write(const void* s, uint64_t n) override { return inner_->Write(s, n); }
    int32_t ReadByte() override { return inner_->ReadByte(); }
    bool WriteByte(uint8_t value) override { return inner_->WriteByte(value); }
    uint64_t CopyToDefault(Stream& d) override { return inner_->CopyToDefault(d); }
    uint64_t CopyTo(Stream& d, int32_t size) override { return inner_->CopyTo(d, size); }
    std::future<uint64_t> ReadAsync(void* d, uint64_t n) override {
        return inner_->ReadAsync(d, n);
    }
    std::future<uint64_t> WriteAsync(const void* s, uint64_t n) override {
        return inner_->WriteAsync(s, n);
    }
    std::future<uint64_t> CopyToAsyncDefault(Stream& d) override {
        return inner_->CopyToAsyncDefault(d);
    }
    std::future<uint64_t> CopyToAsync(Stream& d, int32_t size) override {
        return inner_->CopyToAsync(d, size);
    }

  protected:
    const Holder& Inner() const noexcept { return inner_; }

  private:
    Holder inner_;
};

}  // namespace detail

// Forwards every operation to a stream it does not own, which must outlive it (the
// asynchronous ones and the copy buffer size are the inner stream's).
class DelegatingStreamRef : public detail::ForwardingStream<Stream*> {
  public:
    explicit DelegatingStreamRef(Stream& inner) noexcept : ForwardingStream(&inner) {}

    void Flush() override { Inner()->Flush(); }
    std::future<void> FlushAsync() override { return Inner()->FlushAsync(); }
};

// Forwards every operation but Flush to a stream it shares and keeps alive; a base for
// streams that show another stream with a changed behaviour. FlushAsync calls the derived
// Flush.
class DelegatingStreamPtr : public detail::ForwardingStream<std::shared_ptr<Stream>> {
  public:
    explicit DelegatingStreamPtr(std::shared_ptr<Stream> inner) noexcept
        : ForwardingStream(std::move(inner)) {}
};

}  // namespace Velnor::IO
