// File streams in the library's stream interfaces, over descriptors.
#pragma once

#include <cstdint>
#include <memory>

#include "com_object.h"
#include "platform/unique_fd.h"

namespace SevenZip {

// The bytes all members of one extraction may still write.
struct WriteBudget {
    uint64_t limit = UINT64_MAX;
    uint64_t used = 0;
    bool exceeded = false;

    bool Take(uint64_t bytes) {
        if (bytes > limit - used) {
            exceeded = true;
            return false;
        }
        used += bytes;
        return true;
    }
};

// IInStream and IStreamGetSize over a file opened for reading; reads with pread at its
// own position. One thread at a time (the library's).
//
// The library reads an archive's headers a few bytes at a time (a zip member costs four
// reads before its data): small reads are served from a block read ahead at the
// position, large ones go to the file directly. A read is short only at the end of the
// file.
class InStreamWrapper final : public ComObject<IInStream, IStreamGetSize> {
  public:
    static constexpr uint32_t kReadAhead = 64 * 1024;

    explicit InStreamWrapper(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override;
    HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
    HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
    HRESULT GetSize(uint64_t* size) override;

  private:
    // Reads up to size bytes at offset, fewer only at the end of the file; -1 on error.
    int64_t ReadAt(uint64_t offset, uint8_t* data, uint32_t size);

    platform::UniqueFd fd_;
    uint64_t position_ = 0;
    std::unique_ptr<uint8_t[]> block_;  // made on the first small read
    uint64_t blockStart_ = 0;           // the file offset of block_[0]
    uint32_t blockLength_ = 0;          // valid bytes in block_
};

// IOutStream over a file opened for writing. Every write is first taken from the budget
// (when one is given; it must outlive the stream): a write beyond it is refused with
// E_ABORT, which stops the library's extraction.
class OutStreamWrapper final : public ComObject<IOutStream> {
  public:
    OutStreamWrapper(platform::UniqueFd fd, WriteBudget* budget)
        : fd_(std::move(fd)), budget_(budget) {}

    HRESULT QueryInterface(REFIID iid, void** object) override;
    HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;
    HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
    HRESULT SetSize(uint64_t size) override;

  private:
    platform::UniqueFd fd_;
    WriteBudget* budget_;
    uint64_t position_ = 0;
};

// HRESULT of the current errno.
HRESULT ErrnoResult();

}  // namespace SevenZip
