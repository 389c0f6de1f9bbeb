#include "umbrane/file_type.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "velnor/io/stream.h"
#include "file_type_magic.h"

namespace Umbrane {

namespace {

// ISO base-media brands, zero-padded to four bytes.
constexpr const char* kBrands[] = {
    "3g2a", "3g2b", "3g2c", "3ge6", "3ge7", "3gg6", "3gp1", "3gp2", "3gp3", "3gp4", "3gp5", "3gp6",
    "3gs7", "avc1", "CAEP", "caqv", "CDes", "da0a", "da0b", "da1a", "da1b", "da2a", "da2b", "da3a",
    "da3b", "dmb1", "dmpf", "drc1", "dv1a", "dv1b", "dv2a", "dv2b", "dv3a", "dv3b", "dvr1", "dvt1",
    "F4V",  "F4P",  "F4A",  "F4B",  "isc2", "iso2", "isom", "JP2",  "JP20", "jpm",  "jpx",  "KDDI",
    "M4A",  "M4B",  "M4P",  "M4V",  "M4VH", "M4VP", "mj2s", "mjp2", "mmp4", "mp21", "mp41", "mp42",
    "mp71", "MPPI", "mqt",  "MSNV", "NDAS", "NDSC", "NDSH", "NDSM", "NDSP", "NDSS", "NDXC", "NDXH",
    "NDXM", "NDXP", "NDXS", "odcf", "opf2", "opx2", "pana", "qt",   "ROSS", "sdv",  "ssc1", "ssc2",
};
static_assert(std::size(kBrands) == 84);

bool IsKnownBrand(const uint8_t* b) {
    for (const char* brand : kBrands) {
        uint8_t padded[4] = {};
        std::memcpy(padded, brand, std::strlen(brand));
        if (std::memcmp(padded, b, 4) == 0) return true;
    }
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint64_t BigEndian(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Random access to a content for the box walk.
class BoxSource {
  public:
    virtual ~BoxSource() = default;
    virtual uint64_t Size() = 0;
    // Fills out with n bytes at pos; false when they are not all there.
    virtual bool Read(uint64_t pos, uint8_t* out, uint64_t n) = 0;
};

class ViewSource final : public BoxSource {
  public:
    explicit ViewSource(const detail::MemoryViewImpl& view) : view_(view) {}
    uint64_t Size() override { return view_.GetSize(); }
    bool Read(uint64_t pos, uint8_t* out, uint64_t n) override {
        const uint8_t* p = detail::GetPointer(view_, pos, n);
        if (!p) return false;
        std::memcpy(out, p, n);
        return true;
    }

  private:
    const detail::MemoryViewImpl& view_;
};

class StreamSource final : public BoxSource {
  public:
    explicit StreamSource(Velnor::IO::Stream& stream) : stream_(stream) {}
    uint64_t Size() override { return stream_.GetLength(); }
    bool Read(uint64_t pos, uint8_t* out, uint64_t n) override {
        if (pos > static_cast<uint64_t>(INT64_MAX)) return false;
        if (stream_.Seek(static_cast<int64_t>(pos), 0) != pos) return false;
        while (n > 0) {
            const uint64_t got = stream_.Read(out, n);
            if (got == 0) return false;
            out += got;
            n -= got;
        }
        return true;
    }

  private:
    Velnor::IO::Stream& stream_;
};

// The top-level boxes the walk reads at most. A box header may claim as few as 8 bytes,
// and a file too large to be read whole costs a read for each header, so the file would
// decide how many reads its type costs; a real movie has a handful of top-level boxes, a
// fragmented one two per fragment (a few thousand for hours of it).
constexpr uint64_t kMaxTopLevelBoxes = 1 << 16;

bool WalkBoxes(BoxSource& source) {
    const uint64_t size = source.Size();
    uint64_t position = 0;
    bool matched = false;
    for (uint64_t boxes = 0; position < size && boxes < kMaxTopLevelBoxes; ++boxes) {
        uint8_t header[16];
        if (!source.Read(position, header, 8)) return false;
        uint64_t boxSize = BigEndian(header, 4);
        uint64_t headerLength = 8;
        if (boxSize == 1) {
            if (!source.Read(position + 8, header + 8, 8)) return false;
            boxSize = BigEndian(header + 8, 8);
            headerLength = 16;
        }
        if (boxSize == 0 || boxSize < headerLength) return false;
        const uint8_t* type = header + 4;
        if (std::memcmp(type, "ftyp", 4) == 0) {
            const uint64_t payload = boxSize - headerLength;
            if (payload < 8 || (payload - 8) % 4 != 0) return false;
            // The brands must all be in the content; the check also keeps a lying box size
            // from driving the loop below beyond it.
            if (payload > size - position - headerLength) return false;
            uint8_t brands[8];
            if (!source.Read(position + headerLength, brands, 8)) return false;
            if (!IsKnownBrand(brands)) return false;
            bool compatible = false;
            uint8_t chunk[4096];
            uint64_t at = position + headerLength + 8;
            for (uint64_t left = payload - 8; left > 0;) {
                const uint64_t n = left < sizeof chunk ? left : sizeof chunk;
                if (!source.Read(at, chunk, n)) return false;
                for (uint64_t i = 0; i < n && !compatible; i += 4)
                    compatible = IsKnownBrand(chunk + i);
                at += n;
                left -= n;
            }
            if (!compatible) return false;
            matched = true;
        } else if (std::memcmp(type, "moov", 4) == 0) {
            break;
        }
        if (boxSize > size - position) break;  // the next box would start past the end
        position += boxSize;
    }
    return matched;
}

}  // namespace

FileTypeTable FileTypeTable::Build() {
    FileTypeTable table;
    table.entries_.reserve(std::size(kFileTypeMagic));
    // A row an earlier one shadows can never match: the table leaves it out.
    for (size_t i = 0; i < std::size(kFileTypeMagic); ++i) {
        if (ShadowedMagic(kFileTypeMagic, i)) continue;
        const FileTypeMagic& row = kFileTypeMagic[i];
        table.Add(row.offset, row.hex, std::string(row.name), row.id);
    }
    return table;
}

void FileTypeTable::Add(uint64_t offset, std::string_view hex, std::string name, int32_t id) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
    Entry entry{offset, {}, std::move(name), id};
    entry.magic.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("not a hex digit");
        entry.magic.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    const uint64_t end = offset + entry.magic.size();
    if (entries_.empty()) {
        lowestOffset_ = offset;
        highestEnd_ = end;
    } else {
        lowestOffset_ = std::min(lowestOffset_, offset);
        highestEnd_ = std::max(highestEnd_, end);
    }
    entries_.push_back(std::move(entry));
}

const FileTypeTable::Entry* FileTypeTable::Match(const uint8_t* data, uint64_t base,
                                                 uint64_t size) const noexcept {
    // data holds the content's bytes [base, base + size).
    for (const Entry& e : entries_) {
        if (e.offset < base) continue;
        const uint64_t at = e.offset - base;
        if (at >= size || e.magic.size() > size - at) continue;
        if (std::memcmp(data + at, e.magic.data(), e.magic.size()) == 0) return &e;
    }
    return nullptr;
}

FileTypeDetection FileTypeTable::Detect(const detail::MemoryViewImpl& view) const {
    if (!view.IsValid()) return {};
    if (const Entry* e = Match(view.GetData(), 0, view.GetSize())) return {e->id, e->name};
    if (IsIsoMediaContent(view)) return {kIsoMediaId, {}};
    return {};
}

FileTypeDetection FileTypeTable::DetectByMagic(Velnor::IO::Stream& stream) const {
    if (!stream.CanRead()) return {};
    std::vector<uint8_t> buffer(highestEnd_ - lowestOffset_);
    stream.Seek(static_cast<int64_t>(lowestOffset_), 0);
    uint64_t got = 0;
    while (got < buffer.size()) {
        const uint64_t n = stream.Read(buffer.data() + got, buffer.size() - got);
        if (n == 0) break;
        got += n;
    }
    if (const Entry* e = Match(buffer.data(), lowestOffset_, got)) return {e->id, e->name};
    return {};
}

FileTypeDetection FileTypeTable::Detect(Velnor::IO::Stream& stream) const {
    FileTypeDetection found = DetectByMagic(stream);
    if (found.id == 0 && stream.CanRead() && IsIsoMediaContent(stream)) return {kIsoMediaId, {}};
    return found;
}

bool IsIsoMediaContent(const detail::MemoryViewImpl& view) noexcept {
    if (!view.IsValid()) return false;
    ViewSource source(view);
    return WalkBoxes(source);
}

bool IsIsoMediaContent(Velnor::IO::Stream& stream) {
    if (!stream.CanRead()) return false;
    StreamSource source(stream);
    return WalkBoxes(source);
}

}  // namespace Umbrane
