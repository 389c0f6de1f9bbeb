#include "umbrane/heuristics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "umbrane/cryptography/x509.h"
#include "umbrane/instruction_walker.h"

namespace Umbrane::Heuristics {

namespace {

// The EICAR test file as published, held as its hexadecimal text.
constexpr std::string_view kEicarHex =
    "58354F2150254041505B345C505A58353428505E2937434329377D2445494341522D5354414E44415244"
    "2D414E544956495255532D544553542D46494C452124482B482A";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("not a hex digit");
}

std::string FromHex(std::string_view hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(HexValue(hex[i]) << 4 | HexValue(hex[i + 1])));
    return out;
}

constexpr Finding Found(std::string_view name, int32_t level) { return Finding{name, level}; }

uint32_t ReadLe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t ReadBe32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The JPEG and Photoshop walk. Every position it reads is checked against the content;
// positions only grow inside one loop, nesting stops at kMaxJpegNesting, and the whole
// check stops after kJpegStepBudget steps, since nested thumbnails may point back into
// regions already walked and make the work grow with the nesting.
constexpr uint64_t kJpegStepBudget = uint64_t{1} << 20;

class JpegWalk {
  public:
    explicit JpegWalk(const detail::MemoryViewImpl& view) : view_(view) {}

    int Jpeg(uint64_t s, int depth) {
        const uint8_t* soi = detail::GetPointer(view_, s, 2);
        if (!soi || soi[0] != 0xFF || soi[1] != 0xD8) return 0;
        if (depth > kMaxJpegNesting) return 0;
        for (uint64_t a = s + 2;;) {
            if (!Spend()) return 0;
            const uint8_t* m = detail::GetPointer(view_, a, 4);
            if (!m) return 0;
            if (m[0] == 0xFF && m[1] == 0xFF) {
                ++a;
                continue;
            }
            if (m[0] != 0xFF) return -1;
            const uint8_t marker = m[1];
            const uint32_t length = uint32_t{m[2]} << 8 | m[3];
            if (marker == 0xFE && m[2] == 0 && m[3] <= 1) return 1;
            if (marker == 0xDA) return 0;
            if (length < 2) return -1;
            if (marker == 0xED) {
                const int r = Photoshop(a + 4, depth);
                if (r != 0) return r;
            }
            a += uint64_t{length} + 2;
        }
    }

  private:
    bool Spend() { return ++steps_ <= kJpegStepBudget; }

    int Photoshop(uint64_t p, int depth) {
        const uint8_t* h = detail::GetPointer(view_, p, 14);
        if (!h || std::memcmp(h, "Photoshop 3.0\0", 14) != 0) return 0;
        for (uint64_t q = p + 14;;) {
            if (!Spend()) return 0;
            uint64_t next = q;
            const int r = Block(q, next, depth);
            if (next <= q || r != 0) return r == -1 ? 0 : r;
            q = next;
        }
    }

    int Block(uint64_t q, uint64_t& next, int depth) {
        const uint8_t* b = detail::GetPointer(view_, q, 7);
        if (!b || std::memcmp(b, "8BIM", 4) != 0) return -1;
        const uint32_t id = uint32_t{b[4]} << 8 | b[5];
        const uint64_t n = b[6];
        const uint64_t r = q + 7 + n + ((n - 1) & 1);
        const uint8_t* sizeField = detail::GetPointer(view_, r, 4);
        if (!sizeField) return -1;
        const uint64_t d = ReadBe32(sizeField);
        if (d == 0) return -1;
        next = r + 4 + d + (d & 1);
        if (id == 0x0409 || id == 0x040C) return Jpeg(r + 32, depth + 1);
        return 0;
    }

    const detail::MemoryViewImpl& view_;
    uint64_t steps_ = 0;
};

}  // namespace

std::string_view EicarTestFile() {
    static const std::string bytes = FromHex(kEicarHex);
    return bytes;
}

Finding FindEicar(const detail::MemoryViewImpl& view) {
    const uint64_t size = view.GetSize();
    const uint8_t* data = view.GetData();
    if (!view.IsValid() || !data || size < 8) return {};
    const std::string_view eicar = EicarTestFile();
    if (size == eicar.size() && std::memcmp(data, eicar.data(), size) == 0)
        return Found(ThreatNames::kEicar, kLevelInfected);
    if (!Emulation::MayHoldEicarProgram(data, size)) return {};
    Emulation::CodeWalker walker(data, size, 0, Disassembler::Decoder::kMode16);
    if (walker.Run()) return Found(ThreatNames::kEicarModified, kLevelInfected);
    return {};
}

int CheckJpeg(const detail::MemoryViewImpl& view, uint64_t s) {
    if (!view.IsValid()) return 0;
    return JpegWalk(view).Jpeg(s, 0);
}

Finding FindMs04028(const detail::MemoryViewImpl& view) {
    if (CheckJpeg(view, 0) == 1) return Found(ThreatNames::kMs04028, kLevelInfected);
    return {};
}

Finding FindParite(const PeImage& image, const uint8_t* entryCode, uint64_t bytesAfterEntryPoint) {
    if (!image.IsValid() || (image.FileHeader().Characteristics & PeImage::kFileDll) ||
        image.Sections().empty())
        return {};
    const PeSection& last = *image.LastSection();
    if (!entryCode || bytesAfterEntryPoint < 4096 ||
        image.OptionalHeader().AddressOfEntryPoint != last.VirtualAddress)
        return {};
    static constexpr char kText[] = "GetProcAddress";  // with its terminating zero: 15 bytes
    uint64_t found = UINT64_MAX;
    for (uint64_t i = 0; i <= 4025;) {
        if (entryCode[i + 1] != 'e') {
            i += 1;
        } else if (std::memcmp(entryCode + i, kText, sizeof kText) == 0) {
            found = i;
            break;
        } else {
            i += 2;
        }
    }
    if (found == UINT64_MAX) return {};
    auto w = [&](uint64_t k) { return ReadLe32(entryCode + found + k); };
    if ((w(19) ^ w(15)) == 0x00505A4F && (w(27) ^ w(23)) == 0x000FFFFB &&
        (w(35) ^ w(31)) == 0x000000B8)
        return Found(ThreatNames::kParite, kLevelInfected);
    return {};
}

Finding FindParite(const PeImage& image) {
    if (!image.IsValid()) return {};
    const uint64_t offset = image.RvaToFileOffset(image.OptionalHeader().AddressOfEntryPoint);
    const uint64_t size = image.ContentSize();
    if (offset >= size) return {};
    return FindParite(image, image.View()->GetData() + offset, size - offset);
}

double ComputeEntropy(const uint8_t* bytes, uint64_t length) noexcept {
    return *ComputeEntropy(bytes, length, {});
}

std::optional<double> ComputeEntropy(const uint8_t* bytes, uint64_t length,
                                     const std::function<bool()>& stopped) {
    if (length == 0 || !bytes) return 0.0;
    // A section may be as large as the file: counted a block at a time, so that a stop
    // is seen within a block's time.
    constexpr uint64_t kBlock = 4 << 20;
    std::array<uint64_t, 256> counts{};
    for (uint64_t at = 0; at < length; at += kBlock) {
        if (at > 0 && stopped && stopped()) return std::nullopt;
        const uint64_t end = std::min(length, at + kBlock);
        for (uint64_t i = at; i < end; ++i) ++counts[bytes[i]];
    }
    const double n = static_cast<double>(length);
    const double invLn2 = 1.0 / std::log(2.0);
    double sum = 0.0;
    for (uint64_t c : counts)
        if (c > 0) sum += -static_cast<double>(c) * std::log(static_cast<double>(c) / n) * invLn2;
    return sum / n;
}

Finding FindPacked(const PeImage& image, double threshold, const std::function<bool()>& stopped) {
    if (!image.IsValid()) return {};
    const PeSection* e = image.FindSection(image.OptionalHeader().AddressOfEntryPoint);
    if (!e) return {};
    const uint32_t alignment = image.OptionalHeader().FileAlignment;
    const uint64_t start =
        alignment ? e->PointerToRawData / alignment * uint64_t{alignment} : e->PointerToRawData;
    const uint64_t length = std::min(e->VirtualSize, e->SizeOfRawData);
    const uint8_t* bytes = detail::GetPointer(*image.View(), start, length);
    if (!bytes) return {};
    const std::optional<double> entropy = ComputeEntropy(bytes, length, stopped);
    if (entropy && *entropy >= threshold) return Found(ThreatNames::kPacked, kLevelSuspicious);
    return {};
}

Finding FindUnusualPE(const PeImage& image) {
    if (!image.IsValid()) return {};
    const auto& sections = image.Sections();
    if (sections.empty()) return Found(ThreatNames::kNoSections, kLevelSuspicious);
    if (sections.size() >= 2 &&
        sections.back().Contains(image.OptionalHeader().AddressOfEntryPoint))
        return Found(ThreatNames::kPossiblyInfected, kLevelSuspicious);
    if (static_cast<uint32_t>(image.ELfanew()) + 24u < 64u)
        return Found(ThreatNames::kOverlappedHeaders, kLevelSuspicious);
    return FindOptionalHeaderAnomaly(image);
}

Finding FindOptionalHeaderAnomaly(const PeImage& image) {
    uint64_t base = 0, standard = 0;
    switch (image.OptionalHeader().Magic) {
        case PeImage::kPe32Magic:
            base = 96, standard = 224;
            break;
        case PeImage::kPe32PlusMagic:
            base = 112, standard = 240;
            break;
        default:
            return {};
    }
    const uint64_t s = image.FileHeader().SizeOfOptionalHeader;
    const uint64_t n = image.OptionalHeader().NumberOfRvaAndSizes;
    if (s < base) return Found(ThreatNames::kOverlappedHeaders, kLevelSuspicious);
    if (base + 8 * n != s)
        return Found(ThreatNames::kIncorrectReportedHeaderSize, kLevelSuspicious);
    if (s != standard) return Found(ThreatNames::kUnusualHeaderSize, kLevelSuspicious);
    return {};
}

bool IsTrustedSigner(const Cryptography::AuthenticodeSignature& signature) {
    // Only a signature verified against the configured trust store may vouch for a file;
    // within it, the publisher restriction of the name prefix still applies.
    if (signature.State() != Cryptography::AuthenticodeState::Valid) return false;
    const std::string& digest = signature.DigestName();
    if (digest != "SHA1" && digest != "SHA256") return false;
    static constexpr std::string_view kTrustedPrefixes[] = {"Microsoft "};
    for (X509* certificate : signature.TrustedChain()) {
        const std::string issuer = Cryptography::X500DistinguishedName(
                                       OpenSsl::detail::SecurityObjectImpl<X509_NAME>::Unowned(
                                           X509_get_issuer_name(certificate)))
                                       .GetSimpleName();
        for (std::string_view prefix : kTrustedPrefixes)
            if (issuer.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

}  // namespace Umbrane::Heuristics
