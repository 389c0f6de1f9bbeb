#include "data/hashed_index.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "umbrane/data/bytes.h"
#include "umbrane/data/format.h"

namespace Umbrane::Data::detail {
namespace {

namespace F = Format;

// Entry tables are streamed through a buffer of this many entries when the first key
// bytes are collected.
constexpr size_t kLoadChunkEntries = 1 << 16;

[[noreturn]] void ThrowOverflow(const char* what, uint64_t value, uint64_t limit) {
    char text[96];
    std::snprintf(text, sizeof text, "%s %llu overflow (at most %llu allowed).", what,
                  static_cast<unsigned long long>(value), static_cast<unsigned long long>(limit));
    throw std::overflow_error(text);
}

}  // namespace

HashedIndex::HashedIndex(const DatabaseFile& file, uint64_t record_count,
                         const IndexDescriptor& desc)
    : file_(file), desc_(desc), record_count_(record_count) {
    usable_ = Setup();
    if (!usable_) {
        bitmap_.clear();
        rank_.clear();
    }
}

bool HashedIndex::Setup() {
    uint8_t header[F::kIndexHeaderSize];
    if (!file_.Read(desc_.index_offset, sizeof header, header)) return false;
    bucket_count_ = static_cast<uint32_t>(LoadLE(header + F::kIndexBucketCountAt, 4));
    used_count_ = static_cast<uint32_t>(LoadLE(header + F::kIndexUsedCountAt, 4));
    uint8_t offset_bits = header[F::kIndexOffsetBitsAt];
    if (offset_bits % 8 != 0 || offset_bits > 32 || bucket_count_ == 0) return false;
    // Entries of no bytes would let any record count pass the size checks below.
    if (record_count_ > 0 && desc_.EntryWidth() == 0) return false;
    offset_bytes_ = offset_bits / 8;

    uint64_t bitmap_at = uint64_t{desc_.index_offset} + F::kIndexHeaderSize;
    uint64_t bitmap_size = (uint64_t{bucket_count_} + 7) / 8;
    offset_table_at_ = bitmap_at + bitmap_size;
    uint64_t offset_table_size = (uint64_t{used_count_} + 1) * offset_bytes_;
    entry_table_at_ = offset_table_at_ + offset_table_size;
    if (!file_.Contains(bitmap_at, bitmap_size) ||
        !file_.Contains(offset_table_at_, offset_table_size) ||
        !file_.Contains(entry_table_at_, record_count_ * desc_.EntryWidth()))
        return false;

    bitmap_.assign((uint64_t{bucket_count_} + 63) / 64, 0);
    if (!file_.Read(bitmap_at, bitmap_size, reinterpret_cast<uint8_t*>(bitmap_.data())))
        return false;
    for (uint64_t& word : bitmap_) word = LoadLE(reinterpret_cast<uint8_t*>(&word), 8);
    if (uint32_t spare = bucket_count_ % 64) bitmap_.back() &= (uint64_t{1} << spare) - 1;

    // The rank of a bucket must stay below the used count for the offset table to hold
    // it, so the two must agree.
    rank_.resize(bitmap_.size());
    uint64_t used = 0;
    for (size_t w = 0; w < bitmap_.size(); ++w) {
        rank_[w] = static_cast<uint32_t>(used);
        used += std::popcount(bitmap_[w]);
    }
    return used == used_count_;
}

size_t HashedIndex::MemoryUsage() const {
    size_t bytes = bitmap_.size() * sizeof(uint64_t) + rank_.size() * sizeof(uint32_t);
    if (tables_) bytes += tables_->offsets.size() + tables_->first_bytes.size();
    return bytes;
}

std::unique_ptr<HashedIndex::Tables> HashedIndex::ReadTables() const {
    auto tables = std::make_unique<Tables>();
    if (!file_.Read(offset_table_at_, (size_t{used_count_} + 1) * offset_bytes_, tables->offsets))
        return nullptr;
    const size_t width = desc_.EntryWidth();
    if (desc_.key_width == 0) return tables;
    tables->first_bytes.resize(record_count_);
    std::vector<uint8_t> chunk;
    for (uint64_t j = 0; j < record_count_; j += kLoadChunkEntries) {
        uint64_t n = std::min<uint64_t>(kLoadChunkEntries, record_count_ - j);
        if (!file_.Read(entry_table_at_ + j * width, n * width, chunk)) return nullptr;
        for (uint64_t i = 0; i < n; ++i) tables->first_bytes[j + i] = chunk[i * width];
    }
    return tables;
}

const HashedIndex::Tables* HashedIndex::LoadTables() const {
    std::call_once(tables_once_, [this] {
        if (!tables_) tables_ = ReadTables();
    });
    return tables_.get();
}

void HashedIndex::BeginCollect() {
    if (!usable_) return;
    collecting_ = std::make_unique<Tables>();
    collecting_->offsets.resize((size_t{used_count_} + 1) * offset_bytes_);
    if (desc_.key_width > 0) collecting_->first_bytes.resize(record_count_);
}

void HashedIndex::Collect(uint64_t at, std::span<const uint8_t> block) {
    if (!collecting_) return;
    const uint64_t end = at + block.size();
    // The part of the offset table inside this block.
    std::vector<uint8_t>& offsets = collecting_->offsets;
    uint64_t from = std::max(at, offset_table_at_);
    uint64_t to = std::min(end, offset_table_at_ + offsets.size());
    if (from < to)
        std::memcpy(offsets.data() + (from - offset_table_at_), block.data() + (from - at),
                    to - from);
    // The first byte of every entry that starts inside this block.
    std::vector<uint8_t>& first = collecting_->first_bytes;
    if (first.empty() || end <= entry_table_at_) return;
    const uint64_t width = desc_.EntryWidth();
    uint64_t j = at <= entry_table_at_ ? 0 : (at - entry_table_at_ + width - 1) / width;
    for (uint64_t pos = entry_table_at_ + j * width; j < first.size() && pos < end;
         ++j, pos += width)
        first[j] = block[pos - at];
}

void HashedIndex::FinishCollect() {
    if (collecting_) tables_ = std::move(collecting_);
}

std::vector<RecordRef> HashedIndex::Find(std::span<const uint8_t> key) const {
    if (!usable_ || record_count_ == 0 || key.size() != desc_.key_width) return {};
    uint32_t bucket = Blob::GetHashCode(key.data(), key.size()) % bucket_count_;
    uint64_t word = bitmap_[bucket / 64];
    uint64_t bit = uint64_t{1} << (bucket % 64);
    if (!(word & bit)) return {};
    size_t rank = rank_[bucket / 64] + std::popcount(word & (bit - 1));

    const Tables* tables = LoadTables();
    if (!tables) return {};
    const uint8_t* at = tables->offsets.data() + rank * offset_bytes_;
    uint64_t first = LoadLE(at, offset_bytes_);
    uint64_t next = LoadLE(at + offset_bytes_, offset_bytes_);
    if (first >= next || next > record_count_) return {};
    if (!key.empty() &&
        !std::memchr(tables->first_bytes.data() + first, key[0], static_cast<size_t>(next - first)))
        return {};

    const size_t width = desc_.EntryWidth();
    const size_t count = static_cast<size_t>(next - first);
    uint8_t small[1024];
    std::vector<uint8_t> large;
    uint8_t* entries = small;
    if (count * width > sizeof small) {
        large.resize(count * width);
        entries = large.data();
    }
    if (!file_.Read(entry_table_at_ + first * width, count * width, entries)) return {};

    std::vector<RecordRef> refs;
    const size_t page_bytes = desc_.page_bits / 8, slot_bytes = desc_.slot_bits / 8;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * width;
        if (std::memcmp(entry, key.data(), key.size()) != 0) continue;
        uint64_t page = LoadLE(entry + key.size(), page_bytes);
        uint64_t slot = LoadLE(entry + key.size() + page_bytes, slot_bytes);
        if (page > F::kMaxPageNumber) ThrowOverflow("Page", page, F::kMaxPageNumber);
        if (slot > F::kMaxSlot) ThrowOverflow("Slot", slot, F::kMaxSlot);
        refs.push_back({static_cast<uint32_t>(page), static_cast<uint16_t>(slot)});
    }
    return refs;
}

}  // namespace Umbrane::Data::detail
