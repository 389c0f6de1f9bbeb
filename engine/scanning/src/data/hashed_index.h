// The hashed index of a database file: keys of a fixed width, hashed into buckets; an
// occupancy bitmap says which buckets hold entries, an offset table gives each used
// bucket's run of entries, and the entries (key, page number, slot) sit in the file.
//
// Held in memory: the bitmap with a rank directory built at open (the number of used
// buckets before each 64-bit word, so a bucket's rank is one lookup and one popcount
// whatever the bucket count), and, loaded at the first lookup, the offset table and the
// first key byte of every entry, which lets most absent keys be answered without reading
// the file. Entries themselves are read from the file per lookup.
//
// An index whose tables do not fit the file, or whose bitmap disagrees with its
// used-bucket count, is kept but finds nothing. Thread-safe once constructed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "data/database_file.h"
#include "umbrane/data/database.h"

namespace Umbrane::Data::detail {

struct IndexDescriptor {
    uint8_t kind = 0;
    uint16_t key_width = 0;  // bytes
    uint8_t page_bits = 0;
    uint8_t slot_bits = 0;
    uint32_t index_offset = 0;

    size_t EntryWidth() const { return key_width + page_bits / 8 + slot_bits / 8; }
};

class HashedIndex {
  public:
    HashedIndex(const DatabaseFile& file, uint64_t record_count, const IndexDescriptor& desc);

    std::vector<RecordRef> Find(std::span<const uint8_t> key) const;

    // Collecting the tables from a pass that reads the whole file anyway (the digest at
    // open): Collect is given every block of the file in order, Finish when the pass
    // succeeded. Without it the tables are read at the first lookup.
    void BeginCollect();
    void Collect(uint64_t at, std::span<const uint8_t> block);
    void FinishCollect();
    const IndexDescriptor& Descriptor() const { return desc_; }
    bool Usable() const { return usable_; }
    size_t MemoryUsage() const;

  private:
    struct Tables {
        std::vector<uint8_t> offsets;      // (used + 1) values of offset_bytes_ each
        std::vector<uint8_t> first_bytes;  // byte 0 of every entry
    };

    bool Setup();
    const Tables* LoadTables() const;
    std::unique_ptr<Tables> ReadTables() const;

    const DatabaseFile& file_;
    IndexDescriptor desc_;
    uint64_t record_count_;
    bool usable_ = false;
    uint32_t bucket_count_ = 0;
    uint32_t used_count_ = 0;
    size_t offset_bytes_ = 0;
    uint64_t offset_table_at_ = 0;
    uint64_t entry_table_at_ = 0;
    std::vector<uint64_t> bitmap_;  // bit k of the index's bitmap is bit k % 64 of word k / 64
    std::vector<uint32_t> rank_;    // used buckets before each word

    mutable std::once_flag tables_once_;
    mutable std::unique_ptr<Tables> tables_;
    std::unique_ptr<Tables> collecting_;
};

}  // namespace Umbrane::Data::detail
