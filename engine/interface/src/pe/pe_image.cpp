#include "umbrane/pe_image.h"

#include <cstring>
#include <stdexcept>

#include "pe/le_reader.h"

namespace Umbrane {

namespace {

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

int32_t AlignmentModeOf(uint32_t section, uint32_t file) {
    if (!IsPowerOfTwo(section) || !IsPowerOfTwo(file)) return 0;
    if (file >= 512 && file <= section && section >= 4096) return 2;
    if (file == section && section <= 2048) return 1;
    return 0;
}

}  // namespace

bool PeSection::Contains(uint32_t rva) const noexcept {
    const uint32_t span = VirtualSize != 0 ? VirtualSize : SizeOfRawData;
    return VirtualAddress <= rva && rva < static_cast<uint32_t>(VirtualAddress + span);
}

PeImage::PeImage(std::shared_ptr<const detail::MemoryViewImpl> view)
    : constructed_(1), view_(std::move(view)) {
    contentSize_ = view_ ? view_->GetSize() : 0;
    valid_ = view_ && view_->IsValid() && Parse();
}

bool PeImage::Parse() noexcept {
    const pe::LeReader r(*view_);
    uint16_t mz = 0;
    if (contentSize_ < 64 || !r.Read(0, mz) || mz != 0x5A4D) return false;
    uint32_t lfanew = 0;
    r.Read(0x3C, lfanew);
    eLfanew_ = static_cast<int32_t>(lfanew);
    // A negative e_lfanew reads as a huge unsigned offset and fails the bounds tests.
    const uint64_t pe = static_cast<uint64_t>(static_cast<int64_t>(eLfanew_));

    uint16_t kind = 0;
    if (!r.Read(pe, kind)) return false;
    if (kind == kSignatureLe || kind == kSignatureNe) {
        signatureKind_ = kind;
    } else if (kind == kSignaturePe) {
        uint16_t zero = 1;
        if (r.Read(pe + 2, zero) && zero == 0) signatureKind_ = kind;
    }
    if (signatureKind_ != kSignaturePe) return false;
    if (eLfanew_ < 4 || eLfanew_ % 4 != 0) return false;

    const uint64_t coff = pe + 4;
    if (!r.Has(coff, 20)) return false;
    PeFileHeader& f = fileHeader_;
    r.Read(coff, f.Machine);
    r.Read(coff + 2, f.NumberOfSections);
    r.Read(coff + 4, f.TimeDateStamp);
    r.Read(coff + 8, f.PointerToSymbolTable);
    r.Read(coff + 12, f.NumberOfSymbols);
    r.Read(coff + 16, f.SizeOfOptionalHeader);
    r.Read(coff + 18, f.Characteristics);

    const uint64_t opt = pe + 24;
    PeOptionalHeader& o = optionalHeader_;
    if (!r.Read(opt, o.Magic)) return false;
    if (o.Magic != kPe32Magic && o.Magic != kPe32PlusMagic) return false;
    const bool plus = o.Magic == kPe32PlusMagic;
    const uint64_t fixed = plus ? 112 : 96;
    if (!r.Has(opt, fixed)) return false;
    r.Read(opt + 2, o.MajorLinkerVersion);
    r.Read(opt + 3, o.MinorLinkerVersion);
    r.Read(opt + 4, o.SizeOfCode);
    r.Read(opt + 8, o.SizeOfInitializedData);
    r.Read(opt + 12, o.SizeOfUninitializedData);
    r.Read(opt + 16, o.AddressOfEntryPoint);
    r.Read(opt + 20, o.BaseOfCode);
    // PE32 has BaseOfData and a 32-bit ImageBase where PE32+ has a 64-bit ImageBase; the
    // sizes of stack and heap widen the same way, so the rest of the fields shift.
    uint64_t p = opt + 24;
    if (plus) {
        r.Read(p, o.ImageBase);
        p += 8;
    } else {
        uint32_t base32 = 0;
        r.Read(p, o.BaseOfData);
        r.Read(p + 4, base32);
        o.ImageBase = base32;
        p += 8;
    }
    r.Read(p, o.SectionAlignment);
    r.Read(p + 4, o.FileAlignment);
    r.Read(p + 8, o.MajorOperatingSystemVersion);
    r.Read(p + 10, o.MinorOperatingSystemVersion);
    r.Read(p + 12, o.MajorImageVersion);
    r.Read(p + 14, o.MinorImageVersion);
    r.Read(p + 16, o.MajorSubsystemVersion);
    r.Read(p + 18, o.MinorSubsystemVersion);
    r.Read(p + 20, o.Win32VersionValue);
    r.Read(p + 24, o.SizeOfImage);
    r.Read(p + 28, o.SizeOfHeaders);
    r.Read(p + 32, o.CheckSum);
    r.Read(p + 36, o.Subsystem);
    r.Read(p + 38, o.DllCharacteristics);
    p += 40;
    auto readSize = [&](uint64_t& out) {
        if (plus) {
            r.Read(p, out);
            p += 8;
        } else {
            uint32_t v = 0;
            r.Read(p, v);
            out = v;
            p += 4;
        }
    };
    readSize(o.SizeOfStackReserve);
    readSize(o.SizeOfStackCommit);
    readSize(o.SizeOfHeapReserve);
    readSize(o.SizeOfHeapCommit);
    r.Read(p, o.LoaderFlags);
    r.Read(p + 4, o.NumberOfRvaAndSizes);
    p += 8;  // == opt + fixed
    const uint32_t directories = o.NumberOfRvaAndSizes < 16 ? o.NumberOfRvaAndSizes : 16;
    for (uint32_t i = 0; i < directories; ++i, p += 8) {
        if (!r.Has(p, 8)) return false;
        r.Read(p, o.DataDirectory[i].VirtualAddress);
        r.Read(p + 4, o.DataDirectory[i].Size);
    }

    alignmentMode_ = AlignmentModeOf(o.SectionAlignment, o.FileAlignment);
    if (alignmentMode_ == 0) return false;

    // At most 65535 headers of 40 bytes, each checked against the content before it is
    // read, so a lying count cannot make us allocate beyond the file.
    uint64_t s = opt + f.SizeOfOptionalHeader;
    if (!r.Has(s, uint64_t{40} * f.NumberOfSections)) return false;
    sections_.resize(f.NumberOfSections);
    for (PeSection& sec : sections_) {
        sec.Name.assign(reinterpret_cast<const char*>(r.At(s)), 8);
        r.Read(s + 8, sec.VirtualSize);
        r.Read(s + 12, sec.VirtualAddress);
        r.Read(s + 16, sec.SizeOfRawData);
        r.Read(s + 20, sec.PointerToRawData);
        r.Read(s + 24, sec.PointerToRelocations);
        r.Read(s + 28, sec.PointerToLinenumbers);
        r.Read(s + 32, sec.NumberOfRelocations);
        r.Read(s + 34, sec.NumberOfLinenumbers);
        r.Read(s + 36, sec.Characteristics);
        s += 40;
    }
    return true;
}

const PeDataDirectory& PeImage::DataDirectory(int index) const {
    if (index < 0 || index > 15) throw std::out_of_range("index is out of range.");
    return optionalHeader_.DataDirectory[static_cast<size_t>(index)];
}

const PeSection* PeImage::FindSection(uint32_t rva) const noexcept {
    for (const PeSection& s : sections_)
        if (s.Contains(rva)) return &s;
    return nullptr;
}

uint32_t PeImage::RvaToFileOffset(uint32_t rva) const noexcept {
    const PeSection* s = FindSection(rva);
    return s ? rva - s->VirtualAddress + s->PointerToRawData : 0;
}

const PeSection* PeImage::LastSection() const noexcept {
    return sections_.empty() ? nullptr : &sections_.back();
}

uint32_t PeImage::ComputeChecksum() const noexcept {
    if (!view_ || !view_->GetData()) return static_cast<uint32_t>(contentSize_);
    const uint8_t* data = view_->GetData();
    const uint64_t n = contentSize_;
    const uint64_t skip = (static_cast<uint64_t>(static_cast<uint32_t>(eLfanew_)) + 88) / 4;
    uint64_t sum = 0;
    auto add = [&sum](uint32_t word) {
        sum += word;
        if (sum > 0xFFFFFFFFull) sum = (sum & 0xFFFFFFFFull) + (sum >> 32);
    };
    const uint64_t words = n / 4;
    for (uint64_t i = 0; i < words; ++i) {
        if (i == skip) continue;
        uint32_t w;
        std::memcpy(&w, data + i * 4, 4);
        add(w);
    }
    if (n % 4 != 0) {
        uint32_t w = 0;
        std::memcpy(&w, data + words * 4, n % 4);
        add(w);
    }
    uint64_t c = (sum & 0xFFFF) + (sum >> 16);
    c = c + (c >> 16);
    return static_cast<uint32_t>((c & 0xFFFF) + n);
}

}  // namespace Umbrane
