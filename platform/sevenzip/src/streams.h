// File streams in the library's stream interfaces, over descriptors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "com_object.h"
#include "platform/sevenzip/archive.h"
#include "platform/unique_fd.h"

namespace SevenZip {

// The bytes all members of one extraction may still write, and whether it may go on.
struct WriteBudget {
    uint64_t limit = UINT64_MAX;
    uint64_t used = 0;  // written by this extraction
    // When set, what the whole tree of nested extractions wrote (ExtractTotals::bytes),
    // which limit bounds instead of used.
    uint64_t* total = nullptr;
    // When set and non-empty, asked before each write: true stops the extraction.
    const std::function<bool()>* stopped = nullptr;
    bool exceeded = false;  // a write went beyond limit
    bool halted = false;    // stopped said so
    bool noMemory = false;  // a memory file found no room in its pool

    uint64_t Left() const {
        const uint64_t counted = total != nullptr ? *total : used;
        return limit - std::min(limit, counted);
    }
    bool Stopped() {
        if (!halted && stopped != nullptr && *stopped && (*stopped)()) halted = true;
        return halted;
    }
    bool Take(uint64_t bytes) {
        if (Stopped()) return false;
        if (bytes > Left()) {
            Exceed();
            return false;
        }
        used += bytes;
        if (total != nullptr) *total += bytes;
        return true;
    }
    // A write (or a member's size) went beyond the limit. What comes after it lies beyond
    // the tree's budget too, however small: the tree is full.
    void Exceed() {
        exceeded = true;
        if (total != nullptr) *total = std::max(*total, limit);
    }
};

// The bytes of a MemoryFilePool that one member's memory file holds, given back when the
// last of its holders (the member and its stream) lets go: its pages live as long.
class MemoryCharge {
  public:
    MemoryCharge(SevenZipArchive::MemoryFilePool& pool, SevenZipArchive::ExtractTotals& tree)
        : pool_(pool), tree_(tree) {}
    MemoryCharge(const MemoryCharge&) = delete;
    MemoryCharge& operator=(const MemoryCharge&) = delete;
    ~MemoryCharge() {
        if (bytes_ > 0) pool_.Give(tree_, bytes_);
    }
    // Charges the file up to end bytes long, in whole pages as the memory file takes them;
    // false when the pool has no room for it.
    bool Cover(uint64_t end, const std::function<bool()>& stopped) {
        constexpr uint64_t kPage = 4096;
        end = end > UINT64_MAX - kPage ? UINT64_MAX : (end + kPage - 1) / kPage * kPage;
        if (end <= bytes_) return true;
        if (!pool_.Take(tree_, end - bytes_, stopped)) return false;
        bytes_ = end;
        return true;
    }

  private:
    SevenZipArchive::MemoryFilePool& pool_;
    SevenZipArchive::ExtractTotals& tree_;
    uint64_t bytes_ = 0;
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

// IInStream and IStreamGetSize over bytes the caller keeps alive and unchanged for the
// stream's life. One thread at a time (the library's).
class BytesInStream final : public ComObject<IInStream, IStreamGetSize> {
  public:
    BytesInStream(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    HRESULT QueryInterface(REFIID iid, void** object) override;
    HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
    HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
    HRESULT GetSize(uint64_t* size) override;

  private:
    const uint8_t* data_;
    uint64_t size_;
    uint64_t position_ = 0;
};

// A member's bytes kept in memory while they are written in order and fit the limit and
// the pool (when there is one); dropped (valid false, memory and pool bytes given back)
// otherwise. Beside its file, or in its place while no file was needed (hasFile false).
struct MemberCopy {
    explicit MemberCopy(uint64_t limit, bool hasFile = true,
                        SevenZipArchive::KeptMemory* pool = nullptr)
        : limit(limit), hasFile(hasFile), hold(pool) {}
    // Keeps the bytes written at offset when they continue the copy and fit; false, with
    // the copy as it was, when they do not.
    bool Take(uint64_t offset, const void* data, uint32_t size);
    // The same, but a write that does not fit ends the copy.
    void Add(uint64_t offset, const void* data, uint32_t size) {
        if (valid && !Take(offset, data, size)) Drop();
    }
    void Drop();

    uint64_t limit;
    bool hasFile;  // the member's file exists
    bool valid = true;
    std::vector<uint8_t> bytes;
    SevenZipArchive::KeptMemory::Hold hold;  // the pool's bytes for `bytes`
};

// IOutStream over a file opened for writing. Every write is first taken from the budget
// (when one is given; it must outlive the stream): a write beyond it is refused with
// E_ABORT, which stops the library's extraction. What is written also goes to the copy
// when one is given.
//
// Made with a copy that has no file and a way to create the file instead of a file,
// the stream writes only to the copy; the file is created (and handed the bytes so far)
// only when the copy can no longer hold them: a write that does not fit or does not
// continue it, a seek or a size change.
class OutStreamWrapper final : public ComObject<IOutStream> {
  public:
    using FileMaker = std::function<platform::UniqueFd()>;

    // With a charge (a memory file's), the file's bytes are charged to it as it grows: a
    // write it cannot cover fails the extraction (budget->noMemory).
    OutStreamWrapper(platform::UniqueFd fd, WriteBudget* budget,
                     std::shared_ptr<MemberCopy> copy = nullptr,
                     std::shared_ptr<MemoryCharge> charge = nullptr)
        : fd_(std::move(fd)), budget_(budget), copy_(std::move(copy)), charge_(std::move(charge)) {}
    OutStreamWrapper(WriteBudget* budget, std::shared_ptr<MemberCopy> copy, FileMaker makeFile,
                     std::shared_ptr<MemoryCharge> charge = nullptr)
        : budget_(budget),
          copy_(std::move(copy)),
          makeFile_(std::move(makeFile)),
          charge_(std::move(charge)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override;
    HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;
    HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
    HRESULT SetSize(uint64_t size) override;

  private:
    // Creates the file and writes the copy's bytes to it; the copy is dropped.
    HRESULT MakeFile();
    // Charges the file for bytes up to end; false (budget told) when there is no room.
    bool Cover(uint64_t end);

    platform::UniqueFd fd_;
    WriteBudget* budget_;
    std::shared_ptr<MemberCopy> copy_;
    FileMaker makeFile_;  // set while the bytes are only in the copy
    std::shared_ptr<MemoryCharge> charge_;
    uint64_t position_ = 0;
};

// Writes size bytes at offset, whole; false (errno set) on a failure or a write of nothing.
bool WriteAllAt(int fd, const void* data, size_t size, uint64_t offset);

// HRESULT of the current errno.
HRESULT ErrnoResult();

}  // namespace SevenZip
