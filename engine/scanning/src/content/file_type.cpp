#include "umbrane/file_type.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "velnor/io/stream.h"

namespace Umbrane {

namespace {

struct Row {
    uint64_t offset;
    const char* hex;
    const char* name;
    int32_t id;
};

// Order matters: the first matching row wins.
constexpr Row kRows[] = {
    {0, "0000000c6a5020200d0a870a", "JPEG2000", 2},
    {0, "000001b3", "MPEG video stream", 1},
    {0, "000001ba", "MPEG sys stream", 1},
    {0, "1f8b", "GZip", 3},
    {0, "23407e5e", "SCRENC", 4},
    {0, "252150532d41646f62652d", "PostScript", 1},
    {0,
     "28546869732066696c65206d75737420626520636f6e76657274656420776974682042696e4865782034"
     "2e3029",
     "BinHex", 5},
    {0, "2e524d46", "Real Media File", 1},
    {0, "3e46726f6d20", "Mail", 6},
    {0, "424d", "BMP", 2},
    {0, "425a68", "BZip", 7},
    {0, "446174653a20", "Mail", 6},
    {0, "44656c6976657265642d546f3a20", "Mail", 6},
    {0, "44656c69766572792d646174653a20", "Mail", 6},
    {0, "456e76656c6f70652d746f3a20", "Mail", 6},
    {0, "466f723a20", "Eserv mail", 6},
    {0, "46726f6d20", "MBox", 6},
    {0, "46726f6d3a20", "Exim mail", 6},
    {0, "474946", "GIF", 2},
    {0, "48692e20546869732069732074686520716d61696c2d73656e64", "Qmail bounce", 6},
    {0, "494433", "MP3", 1},
    {0, "49545346", "MS CHM", 8},
    {0, "4d5a", "MS-EXE/DLL", 9},
    {0, "4d6573736167652d49443a20", "Mail", 6},
    {0, "4d6573736167652d49643a20", "Mail", 6},
    {0, "4f676753", "Ogg Stream", 1},
    {0, "504b0304", "ZIP", 10},
    {0, "504b3030504b0304", "ZIP", 10},
    {0, "52494646", "RIFF", 11},
    {0, "52494658", "RIFX", 11},
    {0, "52617221", "RAR", 12},
    {0, "52656365697665643a20", "Raw mail", 6},
    {0, "52657475726e2d506174683a20", "Maildir", 6},
    {0, "52657475726e2d706174683a20", "Maildir", 6},
    {0, "535a4444", "compress.exed", 13},
    {0, "5375626a6563743a20", "Mail", 6},
    {0, "546f3a20", "Mail", 6},
    {0, "582d4170706172656e746c792d546f3a20", "Mail", 6},
    {0, "582d455653", "EVS mail", 6},
    {0, "582d456e76656c6f70652d46726f6d3a20", "Mail", 6},
    {0, "582d4f726967696e616c2d546f3a20", "Mail", 6},
    {0, "582d5265616c2d546f3a20", "Mail", 6},
    {0, "582d53696576653a20", "Mail", 6},
    {0, "582d53796d616e7465632d", "Symantec", 6},
    {0, "582d5549444c3a20", "Mail", 6},
    {0, "60ea", "ARJ", 14},
    {0, "626567696e20", "UUencoded", 15},
    {0, "763a0a52656365697665643a20", "VPOP3 Mail (UNIX)", 6},
    {0, "763a0d0a52656365697665643a20", "VPOP3 Mail (DOS)", 6},
    {0, "789f3e22", "TNEF", 16},
    {0, "7f454c46", "ELF", 17},
    {0, "89504e47", "PNG", 2},
    {0, "b6b9acaefeffffff", "CryptFF", 18},
    {0, "d0cf11e0a1b11ae1", "OLE2 container", 19},
    {0, "ffd8ff", "JPEG", 2},
    {0, "fffb90", "MP3", 1},
    {0, "5349502d48495420285349502f48", "SIP log", 1},
    {0, "7b5c727466", "RTF", 20},
    {257, "7573746172", "TAR-POSIX", 21},
    {0, "5b616c69617365735d", "mirc ini", 22},
    {0, "cefaedfe", "Mach-O LE", 23},
    {0, "cffaedfe", "Mach-O LE 64-bit", 23},
    {0, "feedface", "Mach-O BE", 23},
    {0, "feedfacf", "Mach-O BE 64-bit", 23},
    {0, "cafebabe", "Universal Binary/Java Bytecode", 24},
    {0, "377abcaf271c", "7zip", 25},
    {0, "52656365697665642d5350463a20", "Mail file", 6},
    {0, "303730373031", "CPIO NEWC", 26},
    {0, "303730373032", "CPIO CRC", 27},
    {0, "303730373037", "CPIO ODC", 28},
    {0, "71c7", "CPIO OLD BINARY BE", 29},
    {0, "c771", "CPIO OLD BINARY LE", 29},
    {0, "255044462d", "PDF document", 30},
    {0, "53594d430100", "SYM DATFILE", 1},
    {0, "377f0682002de218", "SQLite WAL", 1},
    {0, "377f0683002de218", "SQLite WAL", 1},
    {0, "53514c69746520666f726d6174203300", "SQLite database", 1},
    {0, "d9d505f920a163d7", "SQLite journal", 1},
    {0, "5a5753", "SWF (LZMA compressed)", 31},
    {0, "435753", "SWF (zlib compressed)", 31},
    {0, "465753", "SWF (uncompressed)", 31},
    {0, "4d53434600000000", "MS CAB", 32},
    // A further tar row once followed here; its magic repeated that of "mirc ini", so it
    // could never match and is left out.
    {0, "78617221", "XAR container file", 33},
    {512, "4546492050415254", "Disk Image - GUID Partition Table", 34},
    {0, "7b20224d61676963223a2022434c414d4a534f4e763022", "Internal properties", 35},
    {0, "49492a00", "TIFF Little Endian", 2},
    {0, "4d4d", "TIFF Big Endian", 2},
};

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

bool WalkBoxes(BoxSource& source) {
    const uint64_t size = source.Size();
    uint64_t position = 0;
    bool matched = false;
    while (position < size) {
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
    table.entries_.reserve(std::size(kRows));
    for (const Row& row : kRows) table.Add(row.offset, row.hex, row.name, row.id);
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

FileTypeDetection FileTypeTable::Detect(Velnor::IO::Stream& stream) const {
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
    if (IsIsoMediaContent(stream)) return {kIsoMediaId, {}};
    return {};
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
