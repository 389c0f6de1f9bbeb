// Builds small Windows PE images for tests: a DOS header, the PE headers and the given
// sections, with any header field overridable so a test can craft exactly the anomaly it
// is about. Harmless by construction: the sections hold only the bytes the test gives.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "umbrane/pe_image.h"

namespace Umbrane::Testing {

struct PeSectionSpec {
    std::string name = ".text";
    uint32_t virtualAddress = 0x1000;
    std::optional<uint32_t> virtualSize;  // default: the data's size
    std::vector<uint8_t> data;
    uint32_t characteristics = 0x60000020;
};

struct PeSpec {
    bool pe32Plus = false;
    uint32_t lfanew = 0x80;
    uint16_t characteristics = 0x0102;             // executable, 32-bit machine
    std::optional<uint16_t> sizeOfOptionalHeader;  // default: the standard size
    uint32_t numberOfRvaAndSizes = 16;
    uint32_t entryPoint = 0x1000;
    uint32_t sectionAlignment = 0x1000;
    uint32_t fileAlignment = 0x200;
    std::vector<PeSectionSpec> sections = {PeSectionSpec{}};
};

inline void PutLe(std::vector<uint8_t>& b, uint64_t at, uint64_t value, int bytes) {
    if (b.size() < at + bytes) b.resize(at + bytes);
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t AlignUp(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

inline std::vector<uint8_t> BuildPe(const PeSpec& s) {
    std::vector<uint8_t> b(64, 0);
    b[0] = 'M';
    b[1] = 'Z';
    const uint64_t pe = s.lfanew;
    PutLe(b, pe, 0x00004550, 4);
    const uint64_t coff = pe + 4;
    const uint16_t standard = s.pe32Plus ? 240 : 224;
    const uint16_t optSize = s.sizeOfOptionalHeader.value_or(standard);
    PutLe(b, coff, s.pe32Plus ? 0x8664 : 0x14C, 2);
    PutLe(b, coff + 2, s.sections.size(), 2);
    PutLe(b, coff + 16, optSize, 2);
    PutLe(b, coff + 18, s.characteristics, 2);
    const uint64_t opt = pe + 24;
    const uint64_t fixed = s.pe32Plus ? 112 : 96;
    const uint64_t directories = s.numberOfRvaAndSizes < 16 ? s.numberOfRvaAndSizes : 16;
    const uint64_t sectionTable = opt + optSize;
    const uint64_t headersEnd =
        std::max(sectionTable + 40 * s.sections.size(), opt + fixed + 8 * directories);
    const uint64_t sizeOfHeaders = AlignUp(headersEnd, s.fileAlignment);
    b.resize(std::max<uint64_t>(b.size(), sizeOfHeaders));

    PutLe(b, opt, s.pe32Plus ? 0x20B : 0x10B, 2);
    PutLe(b, opt + 16, s.entryPoint, 4);
    const uint64_t p = opt + 24;  // ImageBase (PE32+) or BaseOfData and ImageBase (PE32)
    if (s.pe32Plus) {
        PutLe(b, p, 0x140000000ull, 8);
    } else {
        PutLe(b, p + 4, 0x400000, 4);
    }
    PutLe(b, p + 8, s.sectionAlignment, 4);
    PutLe(b, p + 12, s.fileAlignment, 4);
    PutLe(b, p + 16, 4, 2);  // operating system version 4.0
    PutLe(b, p + 24, 4, 2);  // subsystem version 4.0
    uint32_t imageSize = static_cast<uint32_t>(AlignUp(sizeOfHeaders, s.sectionAlignment));
    for (const auto& sec : s.sections)
        imageSize = std::max<uint32_t>(
            imageSize, static_cast<uint32_t>(
                           AlignUp(sec.virtualAddress + sec.virtualSize.value_or(sec.data.size()),
                                   s.sectionAlignment)));
    PutLe(b, p + 32, imageSize, 4);
    PutLe(b, p + 36, sizeOfHeaders, 4);
    PutLe(b, p + 44, 2, 2);  // GUI subsystem
    const uint64_t rest = p + 48;
    const int wide = s.pe32Plus ? 8 : 4;
    PutLe(b, rest, 0x100000, wide);
    PutLe(b, rest + wide, 0x1000, wide);
    PutLe(b, rest + 2 * wide, 0x100000, wide);
    PutLe(b, rest + 3 * wide, 0x1000, wide);
    PutLe(b, rest + 4 * wide + 4, s.numberOfRvaAndSizes, 4);

    uint64_t raw = sizeOfHeaders;
    for (size_t i = 0; i < s.sections.size(); ++i) {
        const PeSectionSpec& sec = s.sections[i];
        const uint64_t h = sectionTable + 40 * i;
        char name[8] = {};
        std::memcpy(name, sec.name.data(), std::min<size_t>(8, sec.name.size()));
        if (b.size() < h + 40) b.resize(h + 40);
        std::memcpy(b.data() + h, name, 8);
        const uint32_t rawSize = static_cast<uint32_t>(AlignUp(sec.data.size(), s.fileAlignment));
        PutLe(b, h + 8, sec.virtualSize.value_or(static_cast<uint32_t>(sec.data.size())), 4);
        PutLe(b, h + 12, sec.virtualAddress, 4);
        PutLe(b, h + 16, rawSize, 4);
        PutLe(b, h + 20, rawSize ? raw : 0, 4);
        PutLe(b, h + 36, sec.characteristics, 4);
        if (rawSize) {
            b.resize(std::max<uint64_t>(b.size(), raw + rawSize));
            std::memcpy(b.data() + raw, sec.data.data(), sec.data.size());
            raw += rawSize;
        }
    }
    // e_lfanew last: a test that overlaps the headers with the DOS header sees its value.
    PutLe(b, 0x3C, s.lfanew, 4);
    return b;
}

// Sets the header CheckSum to the one the loader computes.
inline void FixChecksum(std::vector<uint8_t>& b) {
    auto view = std::make_shared<detail::RawMemoryViewImpl>(b.data(), b.size());
    const PeImage image(view);
    PutLe(b, static_cast<uint64_t>(image.ELfanew()) + 88, image.ComputeChecksum(), 4);
}

}  // namespace Umbrane::Testing
