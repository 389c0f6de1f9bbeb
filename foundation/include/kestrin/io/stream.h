// The service's own byte streams: one interface, a file stream over a descriptor and a memory
// stream over a byte buffer. The service reads files through them for hashing and type
// checks, and keeps its per-volume scan-cache files with them; the raw FAT reader reads a
// whole volume through one.
//
// Threading: a stream is used by one thread at a time; nothing is locked.
// Failures: bad arguments throw std::out_of_range; failed operations that the interface
// reports as exceptions throw Kestrin::IO::StreamFailure (a std::ios_base::failure whose
// what() is exactly the fixed text). FileStream reports read, write and seek failures only
// through its results (0 bytes, an unchanged position). Everything is thrown by value.
#pragma once

#include <cstdint>
#include <ios>
#include <memory>
#include <string>

#include "platform/unique_fd.h"
#include "velnor/io/stream_core.h"

namespace Kestrin::IO {

// std::ios_base::failure carrying the stream error code, whose what() is the text alone
// (the standard form appends the error code's message).
class StreamFailure : public std::ios_base::failure {
  public:
    explicit StreamFailure(const char* text)
        : std::ios_base::failure(text, std::make_error_code(std::io_errc::stream)), text_(text) {}
    const char* what() const noexcept override { return text_; }

  private:
    const char* text_;  // always one of the fixed texts (static storage)
};

// Seek origins, as 32-bit values: other values are rejected by the streams.
enum SeekOrigin : int32_t { SeekBegin = 0, SeekCurrent = 1, SeekEnd = 2 };

class Stream {
  public:
    virtual ~Stream() = default;

    virtual bool CanRead() = 0;
    virtual bool CanSeek() = 0;
    virtual bool CanWrite() = 0;
    virtual int64_t GetLength() = 0;
    virtual void SetLength(int64_t length) = 0;
    virtual int64_t GetPosition() = 0;
    virtual void SetPosition(int64_t position) { Seek(position, SeekBegin); }
    // Returns the new position.
    virtual int64_t Seek(int64_t offset, int32_t origin) = 0;
    // Reads up to count bytes into buffer + offset; returns the bytes read (0 at the end).
    virtual uint64_t Read(uint8_t* buffer, uint64_t offset, uint64_t count) = 0;
    // Writes count bytes from buffer + offset; returns the bytes written.
    virtual uint64_t Write(const uint8_t* buffer, uint64_t offset, uint64_t count) = 0;
    // The byte (0-255), or -1 when nothing could be read.
    virtual int32_t ReadByte();
    // True when exactly one byte was written.
    virtual bool WriteByte(uint8_t value);
    // Copies the rest of this stream to destination in blocks of bufferSize bytes; returns
    // the total the destination reported as written.
    virtual uint64_t CopyTo(Stream& destination) { return CopyTo(destination, bufferSize_); }
    // The same with the caller's block size; a negative size throws std::length_error, 0
    // copies nothing.
    virtual uint64_t CopyTo(Stream& destination, int32_t blockSize);

  protected:
    Stream() = default;
    Stream(const Stream&) = default;
    Stream& operator=(const Stream&) = default;

    // Throws StreamFailure("Stream does not support writing.") when CanWrite is false.
    void EnsureWritable();

    int32_t bufferSize_ = 4096;
};

// Creation dispositions of FileStream (the values the callers pass).
enum FileMode : int32_t {
    FileModeCreateNew = 1,     // fails when the file exists
    FileModeCreate = 2,        // creates or truncates
    FileModeOpen = 3,          // fails when the file is missing
    FileModeOpenOrCreate = 4,  // opens or creates
    FileModeTruncate = 5,      // opens an existing file and empties it
    FileModeAppend = 6,        // as OpenOrCreate; the position still starts at 0
};

// Access bits of FileStream.
enum FileAccess : int32_t { FileAccessRead = 1, FileAccessWrite = 2, FileAccessReadWrite = 3 };

// A stream over a file descriptor. It does no buffering: every Read and Write is one
// pread/pwrite at the stream's own position (the kernel moves at most 0x7FFFF000 bytes in
// one), so the descriptor's file offset is never used and a file truncated under the stream
// just reads short. A folder is not opened.
class FileStream : public Stream {
  public:
    // Opens path (a native path, UTF-16 converted with platform::ToUtf8). A failed open is
    // not an error by itself: the stream has no descriptor and all three flags false. Modes
    // that empty a file (Create, Truncate) need write access.
    // Throws std::out_of_range("Argument access is out of range.") for an access other than
    // 1, 2 or 3, before anything is opened.
    FileStream(const std::u16string& path, int32_t mode, int32_t access);
    // Takes ownership of fd; a valid fd gives a readable, writable, seekable stream.
    explicit FileStream(platform::UniqueFd fd);
    static FileStream FromHandle(platform::UniqueFd fd) { return FileStream(std::move(fd)); }
    FileStream(FileStream&&) noexcept;
    FileStream& operator=(FileStream&&) noexcept;

    // The open(2) access flags for an access value; throws std::out_of_range as above.
    static int GetDesiredAccess(int32_t access);

    bool IsOpen() const noexcept { return core_.IsOpen(); }
    int Descriptor() const noexcept { return core_.Descriptor(); }

    bool CanRead() override { return core_.CanRead(); }
    bool CanSeek() override { return core_.CanSeek(); }
    bool CanWrite() override { return core_.CanWrite(); }
    // Throws StreamFailure("File length could not be determined.") when the size cannot be
    // had (a block device's is the device's size).
    int64_t GetLength() override;
    // Throws StreamFailure("File length could not be set.") when the file cannot be resized.
    // The position ends at the old position when that is below the new length, else at the
    // new end.
    void SetLength(int64_t length) override;
    int64_t GetPosition() override { return static_cast<int64_t>(core_.Position()); }
    // A result before the start of the file, or a bad origin, fails: the old position is
    // returned unchanged.
    int64_t Seek(int64_t offset, int32_t origin) override {
        return static_cast<int64_t>(core_.Seek(offset, origin));
    }
    uint64_t Read(uint8_t* buffer, uint64_t offset, uint64_t count) override;
    uint64_t Write(const uint8_t* buffer, uint64_t offset, uint64_t count) override;

  private:
    Velnor::IO::detail::FileCore core_;
};

// A stream over bytes in memory. An expandable stream owns its buffer and grows it (to at
// least 256 bytes, at least doubling); a stream over the caller's buffer never reallocates
// or frees it, and throws StreamFailure("Memory stream is not expandable.") when it would
// have to grow. A failed operation leaves the stream unchanged.
class MemoryStream : public Stream {
  public:
    // An empty, writable, expandable stream.
    MemoryStream() noexcept;
    // An empty, writable, expandable stream with capacity bytes reserved.
    explicit MemoryStream(uint64_t capacity);
    // A fixed-size stream over the caller's buffer (length and capacity = size), which must
    // outlive the stream. Read-only unless writable.
    MemoryStream(uint8_t* buffer, uint64_t size, bool writable) noexcept;
    // A read-only stream over the caller's bytes, which must outlive the stream.
    MemoryStream(const uint8_t* bytes, uint64_t size) noexcept;
    MemoryStream(MemoryStream&&) noexcept;
    MemoryStream& operator=(MemoryStream&&) noexcept;

    bool CanRead() override { return true; }
    bool CanSeek() override { return true; }
    bool CanWrite() override { return core_.Writable(); }
    int64_t GetLength() override { return static_cast<int64_t>(core_.Length()); }
    // A negative length throws std::out_of_range("Argument length is out of range.").
    void SetLength(int64_t length) override;
    int64_t GetPosition() override { return static_cast<int64_t>(core_.Position()); }
    // Throws std::out_of_range("Argument origin is out of range.") for a bad origin and
    // StreamFailure("An attempt was made to move the position before the beginning of the
    // stream.") for a negative result. The position may lie beyond the length.
    int64_t Seek(int64_t offset, int32_t origin) override {
        return static_cast<int64_t>(core_.Seek(offset, origin));
    }
    uint64_t Read(uint8_t* buffer, uint64_t offset, uint64_t count) override {
        return core_.Read(buffer + offset, count);
    }
    uint64_t Write(const uint8_t* buffer, uint64_t offset, uint64_t count) override {
        return core_.Write(buffer + offset, count);
    }
    int32_t ReadByte() override { return core_.ReadByte(); }
    bool WriteByte(uint8_t value) override {
        core_.WriteByte(value);
        return true;
    }

    uint64_t GetCapacity() const noexcept { return core_.Capacity(); }
    // Reallocates to exactly capacity bytes (keeping the content, cut to the new capacity).
    void SetCapacity(uint64_t capacity) { core_.SetCapacity(capacity); }
    // Grows the buffer when it holds fewer than capacity bytes; true when it grew.
    bool EnsureCapacity(uint64_t capacity) { return core_.EnsureCapacity(capacity); }

    // The content bytes (GetLength() of them); valid until the stream next grows.
    const uint8_t* Data() const noexcept { return core_.Data(); }

  private:
    Velnor::IO::detail::MemoryCore core_;
};

}  // namespace Kestrin::IO
