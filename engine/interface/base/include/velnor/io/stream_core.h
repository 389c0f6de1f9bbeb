// The one implementation behind both byte-stream families: the engine's Velnor::IO streams
// and the service's Kestrin::IO streams. Each family keeps its own interface (signed or
// unsigned lengths, its own exception type and argument texts) and forwards to these two
// cores, which hold the state and do the work.
//
// Failures with a fixed text go through the `Fail` function the owning stream gives
// (each family throws its own std::ios_base::failure); bad origins throw
// std::out_of_range("Argument origin is out of range."), allocations beyond what the
// platform can address std::bad_alloc. A core is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace Velnor::IO::detail {

// Throws the owning family's failure for text; it must not return.
using Fail = void (*)(const char* text);

// A file by descriptor, read and written with pread/pwrite at the core's own position.
class FileCore {
  public:
    // Opens nativePath. mode: 1 create new, 2 create or truncate, 3 open existing, 4 and 6
    // open or create, 5 truncate existing (refused without write access); access: bit 0
    // read, bit 1 write (1, 2 or 3, checked by the caller). A folder is not opened. False,
    // and the core stays closed, when nothing was opened.
    bool Open(const std::string& nativePath, uint32_t mode, uint32_t access);
    // Takes fd; a valid one gives a readable, writable, seekable core.
    void Adopt(platform::UniqueFd fd);
    // Reads the caller's fd without owning it: the core never closes it, and the caller
    // keeps it open while the core lives. knownLength is its length as the caller's own
    // status call gave it (LengthAtOpen).
    void Borrow(int fd, uint64_t knownLength);
    FileCore() = default;
    FileCore(const FileCore&) = delete;
    FileCore& operator=(const FileCore&) = delete;
    ~FileCore();

    bool IsOpen() const noexcept { return fd_.Valid(); }
    int Descriptor() const noexcept { return fd_.Get(); }
    bool CanRead() const noexcept { return canRead_; }
    bool CanWrite() const noexcept { return canWrite_; }
    bool CanSeek() const noexcept { return canSeek_; }
    uint64_t Position() const noexcept { return position_; }
    // The length the regular file had when it was opened (taken by the open's own status
    // call, or given to Borrow); false when it is not known (a device, an adopted
    // descriptor).
    bool LengthAtOpen(uint64_t& size) const noexcept {
        size = lengthAtOpen_;
        return lengthKnown_;
    }

    // The size of the file, or of the block device, behind the descriptor; false when it
    // cannot be had.
    bool Length(uint64_t& size) const;
    // Resizes the file to length (at most 2^63 - 1). A position beyond the new length
    // moves to the new end, otherwise it stays. False when the file could not be resized.
    bool SetLength(uint64_t length);
    // A target before the start or past 2^63 - 1, a bad origin or a closed core keeps the
    // position; returns the position either way.
    uint64_t Seek(int64_t offset, int32_t origin);
    // One system call for the whole count when whole is false (the kernel may move less);
    // otherwise as many as the count needs, reads stopping at a short one (the end of the
    // file). Returns the bytes moved; 0 when closed, not allowed or failed at once.
    uint64_t Read(void* destination, uint64_t count, bool whole);
    uint64_t Write(const void* source, uint64_t count, bool whole);

    // Moves other's state here and leaves other closed.
    void TakeFrom(FileCore& other) noexcept;

  private:
    template <typename Io>
    uint64_t Transfer(bool allowed, uint64_t count, bool stopWhenShort, bool whole, Io io);

    platform::UniqueFd fd_;
    bool borrowed_ = false;  // fd_ is the caller's: released, never closed
    uint64_t lengthAtOpen_ = 0;
    bool lengthKnown_ = false;
    bool canRead_ = false;
    bool canWrite_ = false;
    bool canSeek_ = false;
    uint64_t position_ = 0;
};

// Bytes in memory: a buffer the core owns and grows (expandable), or the caller's bytes,
// which it never reallocates or frees.
class MemoryCore {
  public:
    // maxLength: the largest length and position the owning family can express.
    MemoryCore(Fail fail, uint64_t maxLength) noexcept : fail_(fail), maxLength_(maxLength) {}
    // Over the caller's size bytes, which must outlive the core; read-only unless writable.
    MemoryCore(Fail fail, uint64_t maxLength, uint8_t* buffer, uint64_t size,
               bool writable) noexcept;
    MemoryCore(const MemoryCore&) = delete;
    MemoryCore& operator=(const MemoryCore&) = delete;
    ~MemoryCore();

    // Moves other's bytes and state here (freeing what this core owned) and leaves other
    // empty and owning nothing.
    void TakeFrom(MemoryCore& other) noexcept;

    bool Writable() const noexcept { return writable_; }
    uint64_t Length() const noexcept { return length_; }
    uint64_t Position() const noexcept { return position_; }
    uint64_t Capacity() const noexcept { return capacity_; }
    const uint8_t* Data() const noexcept { return buffer_; }

    // "Stream does not support writing." unless writable.
    void EnsureWritable() const;
    // Growing zero-fills; a position beyond the new length moves to it. Checks writability.
    void SetLength(uint64_t length);
    // "An attempt was made to move the position before the beginning of the stream." below
    // 0, "Stream was too long." past maxLength. The target may lie beyond the length.
    uint64_t Seek(int64_t offset, int32_t origin);
    uint64_t Read(void* destination, uint64_t count);
    // Writing past the length zero-fills the gap. Checks writability unless count is 0;
    // "Stream was too long." when the end would pass maxLength.
    uint64_t Write(const void* source, uint64_t count);
    int32_t ReadByte();
    void WriteByte(uint8_t value);
    // Reallocates to exactly capacity bytes, cutting the content to it. "Memory stream is
    // not expandable." for a change of a fixed buffer.
    void SetCapacity(uint64_t capacity);
    // Grows (to at least 256 bytes, at least doubling) when fewer than capacity bytes are
    // there; true when it grew.
    bool EnsureCapacity(uint64_t capacity);

  private:
    [[noreturn]] void Raise(const char* text) const;
    void Reallocate(uint64_t capacity);

    Fail fail_;
    uint64_t maxLength_;
    uint8_t* buffer_ = nullptr;
    uint64_t position_ = 0;
    uint64_t length_ = 0;
    uint64_t capacity_ = 0;
    bool writable_ = true;
    bool expandable_ = true;
};

}  // namespace Velnor::IO::detail
