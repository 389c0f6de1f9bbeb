#include "velnor/signatures/database_writer.h"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <stdexcept>

#include "umbrane/cryptography/hash_algorithm.h"
#include "umbrane/data/blob.h"
#include "umbrane/data/bytes.h"
#include "umbrane/data/format.h"

namespace Velnor::Signatures {
namespace {

namespace F = Umbrane::Data::Format;
using Umbrane::Data::AppendLE;
using Umbrane::Data::StoreLE;

constexpr size_t kMaxUnpacked = 0xFFFF;  // a page's unpacked length is 16 bits
constexpr uint32_t kLzmaDictionary = 1 << 16;

size_t BytesFor(uint64_t max_value) {
    size_t bytes = 1;
    while (bytes < 4 && max_value >> (8 * bytes)) ++bytes;
    return bytes;
}

// Page data: the item offsets, then the items.
std::vector<uint8_t> PageData(const std::vector<const Record*>& items) {
    std::vector<uint8_t> data;
    uint16_t at = 0;
    AppendLE(data, at, 2);
    for (const Record* r : items) AppendLE(data, at += static_cast<uint16_t>(r->value.size()), 2);
    for (const Record* r : items) data.insert(data.end(), r->value.begin(), r->value.end());
    return data;
}

std::vector<uint8_t> CompressLzma(const std::vector<uint8_t>& data) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = kLzmaDictionary;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> out(F::kLzmaPropsSize + data.size() + data.size() / 2 + 64);
    if (lzma_properties_encode(&filters[0], out.data()) != LZMA_OK)
        throw std::runtime_error("LZMA properties cannot be encoded");
    size_t pos = F::kLzmaPropsSize;
    if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &pos,
                               out.size()) != LZMA_OK)
        throw std::runtime_error("LZMA compression failed");
    out.resize(pos);
    return out;
}

// A whole page for these items; empty when the encoded payload needs more than `room`,
// with its size in `payload_size` either way.
std::vector<uint8_t> EncodePage(const std::vector<const Record*>& items,
                                const DatabaseOptions& options, size_t& payload_size) {
    std::vector<uint8_t> data = PageData(items);
    std::vector<uint8_t> payload = options.method == PageMethod::kLzma ? CompressLzma(data) : data;
    payload_size = payload.size();
    size_t room = options.page_size - F::kPageHeaderSize;
    if (data.size() > kMaxUnpacked || payload.size() > room) return {};
    std::vector<uint8_t> page;
    AppendLE(page, data.size(), 2);
    AppendLE(page, room - payload.size(), 2);
    AppendLE(page, items.size(), 2);
    page.push_back(static_cast<uint8_t>(options.method));
    page.insert(page.end(), payload.begin(), payload.end());
    page.resize(options.page_size, 0);
    return page;
}

struct Placed {
    const Record* record;
    uint32_t bucket;
    uint32_t page = 0;
    uint16_t slot = 0;
};

// Fills pages greedily in the given order. Stored items fit exactly by size; compressed
// pages start from the count the previous page held and shrink by the measured ratio
// until the result fits.
std::vector<std::vector<uint8_t>> Paginate(std::vector<Placed>& placed,
                                           const DatabaseOptions& options) {
    std::vector<std::vector<uint8_t>> pages;
    const size_t room = options.page_size - F::kPageHeaderSize;
    const bool lzma = options.method == PageMethod::kLzma;
    size_t guess = SIZE_MAX;
    for (size_t first = 0; first < placed.size();) {
        // Every cache miss decodes a whole page, so compressed pages hold at most four
        // pages' worth of data however well it compresses.
        size_t limit = lzma ? std::min<size_t>(kMaxUnpacked, 4 * options.page_size) : room;
        size_t count = 0, bytes = 2;
        while (first + count < placed.size() && count < F::kMaxSlot && count < guess) {
            size_t more = 2 + placed[first + count].record->value.size();
            if (bytes + more > limit) break;
            bytes += more;
            ++count;
        }
        std::vector<uint8_t> page;
        while (count > 0) {
            std::vector<const Record*> items;
            for (size_t i = 0; i < count; ++i) items.push_back(placed[first + i].record);
            size_t payload_size = 0;
            page = EncodePage(items, options, payload_size);
            if (!page.empty()) break;
            size_t scaled = count * room / payload_size * 97 / 100;
            count = std::min(count - 1, std::max<size_t>(scaled, 1));
        }
        if (count == 0) throw std::runtime_error("a record does not fit in one page");
        if (lzma) guess = count + count / 8 + 1;
        for (size_t i = 0; i < count; ++i) {
            placed[first + i].page = static_cast<uint32_t>(pages.size());
            placed[first + i].slot = static_cast<uint16_t>(i);
        }
        pages.push_back(std::move(page));
        first += count;
    }
    return pages;
}

bool IsPrime(uint32_t v) {
    if (v < 2) return false;
    for (uint32_t d = 2; uint64_t{d} * d <= v; ++d)
        if (v % d == 0) return false;
    return true;
}

// The part and the bucket of a key come from the same hash, so a bucket count that shares
// a factor with the part count leaves most buckets of a part empty (with 16 parts and a
// power of two, fifteen in sixteen). A prime that does not divide the part count avoids
// that; taking the first prime above a power of two keeps the count the same while a set
// grows or shrinks a little, so keys stay in their buckets and patches stay small.
uint32_t BucketCount(uint32_t records, uint32_t part_count) {
    uint32_t base = 2;
    while (base < records && base < (1u << 30)) base <<= 1;
    uint32_t b = base + 1;
    while (!IsPrime(b) || (part_count > 1 && part_count % b == 0)) ++b;
    return b;
}

std::string PartFileName(const std::string& stem, uint32_t part) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%04u.cdb", part);
    return stem + suffix;
}

}  // namespace

std::vector<uint8_t> BuildDatabaseFile(const std::vector<const Record*>& records,
                                       const DatabaseOptions& options,
                                       const std::vector<uint8_t>& metadata, uint32_t part_count) {
    if (options.page_size <= F::kPageHeaderSize + F::kLzmaPropsSize + 4)
        throw std::runtime_error("page size too small");
    if (records.size() > 0xFFFFFFFFu) throw std::runtime_error("too many records");
    const uint32_t n = static_cast<uint32_t>(records.size());
    const uint32_t buckets = BucketCount(n, part_count);

    std::vector<Placed> placed;
    placed.reserve(n);
    for (const Record* r : records) {
        if (r->key.size() != options.key_width)
            throw std::runtime_error("a key does not have the key width");
        placed.push_back(
            {r, Umbrane::Data::Blob::GetHashCode(r->key.data(), r->key.size()) % buckets});
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.bucket < b.bucket; });
    std::vector<std::vector<uint8_t>> pages = Paginate(placed, options);

    const size_t page_bytes = BytesFor(pages.empty() ? 0 : pages.size() - 1);
    uint16_t max_slot = 0;
    for (const Placed& p : placed) max_slot = std::max(max_slot, p.slot);
    const size_t slot_bytes = BytesFor(max_slot);
    const size_t offset_bytes = BytesFor(n);

    // Occupancy bitmap and each used bucket's first entry.
    std::vector<uint8_t> bitmap((uint64_t{buckets} + 7) / 8, 0);
    std::vector<uint32_t> starts;
    for (size_t i = 0; i < placed.size(); ++i) {
        if (i == 0 || placed[i].bucket != placed[i - 1].bucket) {
            bitmap[placed[i].bucket / 8] |= static_cast<uint8_t>(1u << (placed[i].bucket % 8));
            starts.push_back(static_cast<uint32_t>(i));
        }
    }
    starts.push_back(n);
    const uint32_t used = static_cast<uint32_t>(starts.size() - 1);

    std::vector<uint8_t> file(F::kHeaderSize, 0);
    std::memcpy(file.data() + F::kMagicAt, F::kMagic, sizeof F::kMagic);
    StoreLE(file.data() + F::kVersionAt, F::kVersion, 4);
    const uint32_t info[4] = {options.type_tag, options.version, options.creation_time,
                              options.update_time};
    for (int i = 0; i < 4; ++i) StoreLE(file.data() + F::kInfoAt + 4 * i, info[i], 4);
    file[F::kIndexCountAt] = 1;
    StoreLE(file.data() + F::kRecordCountAt, n, 4);
    StoreLE(file.data() + F::kPageSizeAt, options.page_size, 2);

    if (!metadata.empty()) {
        StoreLE(file.data() + F::kMetadataOffsetAt, file.size(), 4);
        StoreLE(file.data() + F::kMetadataLengthAt, F::kMetadataPrefixSize + metadata.size(), 4);
        AppendLE(file, metadata.size(), 4);
        file.push_back(F::kMethodStored);
        file.insert(file.end(), metadata.begin(), metadata.end());
    }

    StoreLE(file.data() + F::kDirectoryOffsetAt, file.size(), 4);
    const size_t index_at = file.size() + F::kDescriptorSize;
    file.push_back(F::kIndexKindHashedNonUnique);
    AppendLE(file, options.key_width, 2);
    file.push_back(static_cast<uint8_t>(8 * page_bytes));
    file.push_back(static_cast<uint8_t>(8 * slot_bytes));
    AppendLE(file, index_at, 4);
    AppendLE(file, 0, 4);

    AppendLE(file, buckets, 4);
    AppendLE(file, used, 4);
    file.push_back(static_cast<uint8_t>(8 * offset_bytes));
    file.insert(file.end(), bitmap.begin(), bitmap.end());
    for (uint32_t start : starts) AppendLE(file, start, offset_bytes);
    for (const Placed& p : placed) {
        file.insert(file.end(), p.record->key.begin(), p.record->key.end());
        AppendLE(file, p.page, page_bytes);
        AppendLE(file, p.slot, slot_bytes);
    }

    StoreLE(file.data() + F::kPageAreaOffsetAt, file.size(), 4);
    for (const auto& page : pages) file.insert(file.end(), page.begin(), page.end());
    if (file.size() > 0xFFFFFFFFu) throw std::runtime_error("database file exceeds 4 GiB");

    Umbrane::Cryptography::MD5 md5;
    md5.TransformBlock(file.data(), F::kDigestAt);
    std::vector<uint8_t> digest =
        md5.TransformFinalBlock(file.data() + F::kInfoAt, file.size() - F::kInfoAt);
    std::memcpy(file.data() + F::kDigestAt, digest.data(), digest.size());
    return file;
}

std::vector<uint8_t> BuildDatabaseFile(const std::vector<Record>& records,
                                       const DatabaseOptions& options,
                                       const std::vector<uint8_t>& metadata, uint32_t part_count) {
    std::vector<const Record*> pointers;
    pointers.reserve(records.size());
    for (const Record& r : records) pointers.push_back(&r);
    return BuildDatabaseFile(pointers, options, metadata, part_count);
}

namespace {

// The main file: no records, a part record naming the part count.
void WriteMainFile(const std::filesystem::path& folder, const std::string& stem,
                   const DatabaseOptions& options, uint32_t part_count) {
    std::vector<uint8_t> part_record;
    AppendLE(part_record, F::kPartRecordMagic, 4);
    AppendLE(part_record, part_count, 4);
    AppendLE(part_record, 0, 4);
    WriteFile(folder / (stem + ".cdb"),
              BuildDatabaseFile(std::vector<const Record*>{}, options, part_record));
}

}  // namespace

uint32_t DefaultPartCount(uint64_t records) {
    constexpr uint64_t kRecordsPerPart = 500'000;
    uint32_t parts = 1;
    while (parts < 256 && uint64_t{parts} * kRecordsPerPart < records) parts *= 2;
    return parts;
}

// One part's records as they arrive: key, value length (4 bytes) and value, appended to
// an unnamed file that vanishes when it is closed.
struct DatabaseSetWriter::Spill {
    explicit Spill(const std::filesystem::path& folder) {
        int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) file = ::fdopen(fd, "w+b");
        if (fd >= 0 && file == nullptr) ::close(fd);
        if (file == nullptr) file = std::tmpfile();  // a file system without unnamed files
        if (file == nullptr) throw std::runtime_error("cannot make a spill file in " + folder.string());
    }
    ~Spill() { std::fclose(file); }
    void Write(const void* data, size_t n, const std::filesystem::path& folder) {
        if (n > 0 && std::fwrite(data, 1, n, file) != n)
            throw std::runtime_error("cannot write a spill file in " + folder.string());
    }
    FILE* file = nullptr;
    uint64_t records = 0;
};

DatabaseSetWriter::DatabaseSetWriter(std::filesystem::path folder, std::string stem,
                                     DatabaseOptions options, uint32_t part_count)
    : folder_(std::move(folder)), stem_(std::move(stem)), options_(options) {
    std::filesystem::create_directories(folder_);
    for (uint32_t i = 0; i < part_count; ++i) spills_.push_back(std::make_unique<Spill>(folder_));
}

DatabaseSetWriter::~DatabaseSetWriter() = default;

void DatabaseSetWriter::Add(const Record& record) {
    if (spills_.empty()) throw std::runtime_error("records given for a set without parts");
    if (record.key.size() != options_.key_width)
        throw std::runtime_error("a key does not have the key width");
    Spill& spill = *spills_[Umbrane::Data::Blob::GetHashCode(record.key.data(), record.key.size()) %
                            spills_.size()];
    uint8_t length[4];
    StoreLE(length, record.value.size(), 4);
    spill.Write(record.key.data(), record.key.size(), folder_);
    spill.Write(length, sizeof length, folder_);
    spill.Write(record.value.data(), record.value.size(), folder_);
    ++spill.records;
    ++count_;
}

void DatabaseSetWriter::Finish() {
    const auto part_count = static_cast<uint32_t>(spills_.size());
    for (uint32_t i = 0; i < part_count; ++i) {
        Spill& spill = *spills_[i];
        if (std::fflush(spill.file) != 0 || std::fseek(spill.file, 0, SEEK_SET) != 0)
            throw std::runtime_error("cannot read back a spill file in " + folder_.string());
        std::vector<Record> records(spill.records);
        for (Record& r : records) {
            uint8_t length[4];
            r.key.resize(options_.key_width);
            if (std::fread(r.key.data(), 1, r.key.size(), spill.file) != r.key.size() ||
                std::fread(length, 1, 4, spill.file) != 4)
                throw std::runtime_error("cannot read back a spill file in " + folder_.string());
            r.value.resize(static_cast<size_t>(Umbrane::Data::LoadLE(length, 4)));
            if (std::fread(r.value.data(), 1, r.value.size(), spill.file) != r.value.size())
                throw std::runtime_error("cannot read back a spill file in " + folder_.string());
        }
        spills_[i].reset();  // its records are in memory now
        WriteFile(folder_ / PartFileName(stem_, i),
                  BuildDatabaseFile(records, options_, {}, part_count));
    }
    WriteMainFile(folder_, stem_, options_, part_count);
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteDatabaseSet(const std::filesystem::path& folder, const std::string& stem,
                      const std::vector<Record>& records, const DatabaseOptions& options,
                      uint32_t part_count) {
    std::filesystem::create_directories(folder);
    if (part_count == 0 && !records.empty())
        throw std::runtime_error("records given for a set without parts");
    std::vector<std::vector<const Record*>> parts(part_count);
    for (const Record& r : records)
        parts[Umbrane::Data::Blob::GetHashCode(r.key.data(), r.key.size()) % part_count].push_back(
            &r);
    for (uint32_t i = 0; i < part_count; ++i) {
        WriteFile(folder / PartFileName(stem, i), BuildDatabaseFile(parts[i], options, {}, part_count));
    }
    WriteMainFile(folder, stem, options, part_count);
}

}  // namespace Velnor::Signatures
