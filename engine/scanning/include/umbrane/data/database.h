// Reading signature databases: a DatabaseReader opens one .cdb file (every header field,
// the digest and the index directory are checked before anything is used) and answers
// which records are stored under a key; a DatabaseSet opens a main file and the part
// files it names and sends each key to the one part that can hold it.
//
// Ownership: Find and ReadRecord return owning copies, valid after the page they came
// from has left the cache. Threading: Open and Close are not concurrent with anything
// else; once open, any number of threads may call Find, ReadRecord, ReadPage and
// ReadMetadata at once (the file is read with positional reads, the page cache has its
// own lock, each index's tables load once). Failure: Open returns false and leaves the
// object closed; lookups raise std::out_of_range for a record slot a page does not have,
// std::runtime_error for a page that cannot be decoded, std::overflow_error for a page
// number or slot past the reference limits; I/O errors while reading index tables make
// that index find nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "umbrane/data/blob.h"

namespace Umbrane::Data {

class FileHashMalwareSignature;
class PESectionHashMalwareSignature;
class UrlSignature;

// The 16 bytes at header offset 28, served unchanged to callers.
struct DatabaseInfo {
    uint32_t type_tag = 0;
    uint32_t version = 0;
    uint32_t creation_time = 0;
    uint32_t update_time = 0;
};
static_assert(sizeof(DatabaseInfo) == 16);

struct RecordRef {
    uint32_t page = 0;  // 24 bits
    uint16_t slot = 0;
};

struct PartRecord {
    uint32_t magic = 0;
    uint32_t part_count = 0;
    uint32_t reserved = 0;
};

// A decoded page: the items of one page, in slot order.
struct Page {
    uint8_t method = 0;
    uint64_t unpacked_length = 0;
    uint64_t tail = 0;
    std::vector<uint8_t> data;      // the decoded page data
    std::vector<uint16_t> offsets;  // item j is [base + offsets[j], base + offsets[j + 1])

    size_t ItemCount() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    std::span<const uint8_t> Item(size_t j) const;
    uint64_t GetFreeSpace() const { return tail; }
};

// Decodes the bytes of one whole page; nullopt when the header, the payload or the item
// offsets do not hold together (a page never decodes to bytes the file did not give).
std::optional<Page> DecodePage(std::span<const uint8_t> page_bytes);
// Decodes a page or metadata payload by its method into exactly `unpacked_length` bytes.
std::optional<std::vector<uint8_t>> DecodePayload(uint8_t method, std::span<const uint8_t> payload,
                                                  size_t unpacked_length);

class DatabaseReader {
  public:
    static constexpr size_t kPageCacheCapacity = 10;

    DatabaseReader();
    ~DatabaseReader();
    DatabaseReader(DatabaseReader&&) noexcept;
    DatabaseReader& operator=(DatabaseReader&&) noexcept;

    // Opens the file at path (UTF-16, converted at the OS edge); false when it cannot be
    // read or fails any check. Closes first.
    bool Open(const std::u16string& path);
    // Opens an already open descriptor (taken over), for files without a name.
    bool Open(platform::UniqueFd fd);
    void Close();
    bool IsOpen() const;

    std::vector<Blob> Find(const Blob& key) const;
    // References of the first index for key, in entry order.
    std::vector<RecordRef> FindReferences(const Blob& key) const;
    Blob ReadRecord(RecordRef ref) const;
    // The decoded page, from the cache when it holds it; null when it cannot be decoded.
    std::shared_ptr<const Page> ReadPage(uint32_t page) const;
    // The decoded metadata block; empty when absent or unreadable.
    std::vector<uint8_t> ReadMetadata() const;

    const DatabaseInfo& GetInfo() const;
    uint64_t RecordCount() const;
    size_t IndexCount() const;
    uint16_t KeyWidth(size_t index) const;
    // Bytes this reader holds for its indexes (bitmaps, rank directories, loaded tables).
    size_t GetMemoryUsage() const;
    // How many pages were decoded from the file so far (cache misses that decoded).
    uint64_t PagesDecoded() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class DatabaseSet {
  public:
    // Opens the main file at main_path and its part files; false when the main file, its
    // part record or any part fails, or when parts disagree on index count or key widths.
    // Parts are verified on several threads at once, all joined before Open returns.
    bool Open(const std::u16string& main_path);
    void Close() { parts_.clear(); }

    // All records stored under key, from the one part the key belongs in (the null key
    // asks every part).
    std::vector<Blob> Find(const Blob& key) const;

    std::vector<std::shared_ptr<const FileHashMalwareSignature>> FindFileHashSignatures(
        std::span<const uint8_t> key) const;
    std::vector<std::shared_ptr<const PESectionHashMalwareSignature>> FindPESectionHashSignatures(
        std::span<const uint8_t> key) const;
    std::vector<std::shared_ptr<const UrlSignature>> FindUrlSignatures(
        std::span<const uint8_t> key) const;

    size_t PartCount() const { return parts_.size(); }
    const DatabaseReader& Part(size_t i) const { return parts_.at(i); }

    // <folder>/<main name without extension><part, four digits>.cdb
    static std::u16string GetPartPath(const std::u16string& main_path, size_t part);
    static std::optional<PartRecord> ReadPartRecord(const std::u16string& main_path);

  private:
    std::vector<DatabaseReader> parts_;
};

}  // namespace Umbrane::Data
