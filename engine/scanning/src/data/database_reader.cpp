#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "data/database_file.h"
#include "data/hashed_index.h"
#include "platform/text.h"
#include "umbrane/cryptography/hash_algorithm.h"
#include "umbrane/data/bytes.h"
#include "umbrane/data/database.h"
#include "umbrane/data/format.h"

namespace Umbrane::Data {
namespace {

namespace F = Format;

// The metadata block holds a part record and little else; a larger declared size is a
// damaged or hostile file, not a reason to allocate.
constexpr uint32_t kMaxMetadataSize = 16 << 20;

// The digest pass reads the whole file once; the searched index collects its tables from
// the same blocks, so a lookup never has to read them again.
bool VerifyDigest(const detail::DatabaseFile& file, const uint8_t* stored,
                  detail::HashedIndex* collector) {
    Cryptography::MD5 md5;
    std::vector<uint8_t> block(detail::DatabaseFile::kDigestBlock);
    if (!file.Read(0, F::kDigestAt, block.data())) return false;
    md5.TransformBlock(block.data(), F::kDigestAt);
    for (uint64_t at = F::kInfoAt; at < file.Size();) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), file.Size() - at));
        if (!file.Read(at, n, block.data())) return false;
        md5.TransformBlock(block.data(), n);
        if (collector) collector->Collect(at, std::span<const uint8_t>(block.data(), n));
        at += n;
    }
    std::vector<uint8_t> digest = md5.TransformFinalBlock(nullptr, 0);
    return digest.size() == F::kDigestSize &&
           std::memcmp(digest.data(), stored, digest.size()) == 0;
}

}  // namespace

struct DatabaseReader::Impl {
    detail::DatabaseFile file;
    uint8_t header[F::kHeaderSize] = {};
    DatabaseInfo info;
    uint64_t record_count = 0;
    uint16_t page_size = 0;
    std::vector<std::unique_ptr<detail::HashedIndex>> indexes;

    mutable std::mutex cache_lock;
    using CacheEntry = std::pair<uint32_t, std::shared_ptr<const Page>>;
    mutable std::list<CacheEntry> recency;  // most recently used first
    mutable std::unordered_map<uint32_t, std::list<CacheEntry>::iterator> cached;
    mutable std::atomic<uint64_t> pages_decoded{0};

    uint32_t Field32(size_t at) const { return static_cast<uint32_t>(LoadLE(header + at, 4)); }
    bool Open(platform::UniqueFd fd);
};

bool DatabaseReader::Impl::Open(platform::UniqueFd fd) {
    if (!file.Attach(std::move(fd))) return false;
    if (!file.Read(0, F::kHeaderSize, header)) return false;
    if (std::memcmp(header + F::kMagicAt, F::kMagic, sizeof F::kMagic) != 0 ||
        Field32(F::kVersionAt) != F::kVersion)
        return false;
    record_count = Field32(F::kRecordCountAt);
    page_size = static_cast<uint16_t>(LoadLE(header + F::kPageSizeAt, 2));
    info = {Field32(F::kInfoAt), Field32(F::kInfoAt + 4), Field32(F::kInfoAt + 8),
            Field32(F::kInfoAt + 12)};

    const size_t index_count = header[F::kIndexCountAt];
    const uint64_t directory = Field32(F::kDirectoryOffsetAt);
    for (size_t i = 0; i < index_count; ++i) {
        uint8_t d[F::kDescriptorSize];
        if (!file.Read(directory + F::kDescriptorSize * i, sizeof d, d)) return false;
        detail::IndexDescriptor desc{d[F::kDescKindAt],
                                     static_cast<uint16_t>(LoadLE(d + F::kDescKeyWidthAt, 2)),
                                     d[F::kDescPageBitsAt], d[F::kDescSlotBitsAt],
                                     static_cast<uint32_t>(LoadLE(d + F::kDescIndexOffsetAt, 4))};
        // Entries are read field by field in whole bytes; widths that are not, or that do
        // not fit a 32-bit value, cannot describe an entry.
        if (desc.kind != F::kIndexKindHashedNonUnique || desc.page_bits % 8 != 0 ||
            desc.slot_bits % 8 != 0 || desc.page_bits > 32 || desc.slot_bits > 32)
            return false;
        indexes.push_back(std::make_unique<detail::HashedIndex>(file, record_count, desc));
    }
    // Nothing read above is trusted beyond its bounds checks until the digest matches.
    detail::HashedIndex* searched = indexes.empty() ? nullptr : indexes.front().get();
    if (searched) {
        searched->BeginCollect();
        searched->Collect(0, std::span<const uint8_t>(header, F::kInfoAt));  // not in the pass
    }
    if (!VerifyDigest(file, header + F::kDigestAt, searched)) return false;
    if (searched) searched->FinishCollect();
    return true;
}

DatabaseReader::DatabaseReader() = default;
DatabaseReader::~DatabaseReader() = default;
DatabaseReader::DatabaseReader(DatabaseReader&&) noexcept = default;
DatabaseReader& DatabaseReader::operator=(DatabaseReader&&) noexcept = default;

bool DatabaseReader::Open(const std::u16string& path) {
    return Open(detail::DatabaseFile::OpenPath(platform::ToUtf8(path)));
}

bool DatabaseReader::Open(platform::UniqueFd fd) {
    Close();
    auto impl = std::make_unique<Impl>();
    if (!impl->Open(std::move(fd))) return false;
    impl_ = std::move(impl);
    return true;
}

void DatabaseReader::Close() { impl_.reset(); }

bool DatabaseReader::IsOpen() const { return impl_ != nullptr; }

const DatabaseInfo& DatabaseReader::GetInfo() const {
    static const DatabaseInfo none;
    return impl_ ? impl_->info : none;
}

uint64_t DatabaseReader::RecordCount() const { return impl_ ? impl_->record_count : 0; }

size_t DatabaseReader::IndexCount() const { return impl_ ? impl_->indexes.size() : 0; }

uint16_t DatabaseReader::KeyWidth(size_t index) const {
    return impl_->indexes.at(index)->Descriptor().key_width;
}

size_t DatabaseReader::GetMemoryUsage() const {
    size_t bytes = 0;
    if (impl_)
        for (const auto& index : impl_->indexes) bytes += index->MemoryUsage();
    return bytes;
}

uint64_t DatabaseReader::PagesDecoded() const { return impl_ ? impl_->pages_decoded.load() : 0; }

std::vector<RecordRef> DatabaseReader::FindReferences(const Blob& key) const {
    if (!impl_ || impl_->record_count == 0 || impl_->indexes.empty()) return {};
    return impl_->indexes.front()->Find(key.Bytes());
}

std::vector<Blob> DatabaseReader::Find(const Blob& key) const {
    std::vector<Blob> records;
    for (RecordRef ref : FindReferences(key)) records.push_back(ReadRecord(ref));
    return records;
}

Blob DatabaseReader::ReadRecord(RecordRef ref) const {
    std::shared_ptr<const Page> page = ReadPage(ref.page);
    if (!page) {
        throw std::runtime_error("Database page " + std::to_string(ref.page) +
                                 " cannot be decoded.");
    }
    if (ref.slot >= page->ItemCount()) throw std::out_of_range("'index' is out of range.");
    return Blob::Copy(page->Item(ref.slot));
}

std::shared_ptr<const Page> DatabaseReader::ReadPage(uint32_t number) const {
    if (!impl_) return nullptr;
    Impl& m = *impl_;
    {
        std::lock_guard lock(m.cache_lock);
        if (auto it = m.cached.find(number); it != m.cached.end()) {
            m.recency.splice(m.recency.begin(), m.recency, it->second);
            return it->second->second;
        }
    }
    if (m.page_size == 0) return nullptr;
    std::vector<uint8_t> bytes;
    uint64_t at = uint64_t{m.Field32(F::kPageAreaOffsetAt)} + uint64_t{m.page_size} * number;
    if (!m.file.Read(at, m.page_size, bytes)) return nullptr;
    std::optional<Page> decoded = DecodePage(bytes);
    if (!decoded) return nullptr;
    ++m.pages_decoded;
    auto page = std::make_shared<const Page>(std::move(*decoded));

    std::lock_guard lock(m.cache_lock);
    if (auto it = m.cached.find(number); it != m.cached.end()) m.recency.erase(it->second);
    m.recency.emplace_front(number, page);
    m.cached[number] = m.recency.begin();
    if (m.cached.size() > kPageCacheCapacity) {
        m.cached.erase(m.recency.back().first);
        m.recency.pop_back();
    }
    return page;
}

std::vector<uint8_t> DatabaseReader::ReadMetadata() const {
    if (!impl_) return {};
    const Impl& m = *impl_;
    uint32_t length = m.Field32(F::kMetadataLengthAt);
    if (length < F::kMetadataPrefixSize) return {};
    std::vector<uint8_t> block;
    if (!m.file.Read(m.Field32(F::kMetadataOffsetAt), length, block)) return {};
    uint32_t unpacked = static_cast<uint32_t>(LoadLE(block.data(), 4));
    if (unpacked > kMaxMetadataSize) return {};
    auto payload = std::span<const uint8_t>(block).subspan(F::kMetadataPrefixSize);
    auto data = DecodePayload(block[4], payload, unpacked);
    return data ? std::move(*data) : std::vector<uint8_t>{};
}

}  // namespace Umbrane::Data
