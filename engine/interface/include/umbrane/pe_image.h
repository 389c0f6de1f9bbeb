// A read-only parse of a Windows executable's headers and section table, made over the
// memory view of a scanned content. The PE heuristics and the Authenticode check read it.
//
// Parsing is bounded by the view: every header is read only when it lies wholly inside
// the content, so a malformed or truncated file gives an invalid image, never a fault.
// An image never changes after construction; copies share the view (and so keep a mapped
// file mapped). One image may be read from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "umbrane/memory_view.h"

namespace Umbrane {

struct PeFileHeader {
    uint16_t Machine = 0;
    uint16_t NumberOfSections = 0;
    uint32_t TimeDateStamp = 0;
    uint32_t PointerToSymbolTable = 0;
    uint32_t NumberOfSymbols = 0;
    uint16_t SizeOfOptionalHeader = 0;
    uint16_t Characteristics = 0;
};

struct PeDataDirectory {
    uint32_t VirtualAddress = 0;
    uint32_t Size = 0;
};

// Both optional-header formats in one layout (PE32 values widened; BaseOfData 0 for PE32+).
struct PeOptionalHeader {
    uint16_t Magic = 0;
    uint8_t MajorLinkerVersion = 0;
    uint8_t MinorLinkerVersion = 0;
    uint32_t SizeOfCode = 0;
    uint32_t SizeOfInitializedData = 0;
    uint32_t SizeOfUninitializedData = 0;
    uint32_t AddressOfEntryPoint = 0;
    uint32_t BaseOfCode = 0;
    uint32_t BaseOfData = 0;
    uint64_t ImageBase = 0;
    uint32_t SectionAlignment = 0;
    uint32_t FileAlignment = 0;
    uint16_t MajorOperatingSystemVersion = 0;
    uint16_t MinorOperatingSystemVersion = 0;
    uint16_t MajorImageVersion = 0;
    uint16_t MinorImageVersion = 0;
    uint16_t MajorSubsystemVersion = 0;
    uint16_t MinorSubsystemVersion = 0;
    uint32_t Win32VersionValue = 0;
    uint32_t SizeOfImage = 0;
    uint32_t SizeOfHeaders = 0;
    uint32_t CheckSum = 0;
    uint16_t Subsystem = 0;
    uint16_t DllCharacteristics = 0;
    uint64_t SizeOfStackReserve = 0;
    uint64_t SizeOfStackCommit = 0;
    uint64_t SizeOfHeapReserve = 0;
    uint64_t SizeOfHeapCommit = 0;
    uint32_t LoaderFlags = 0;
    uint32_t NumberOfRvaAndSizes = 0;
    std::array<PeDataDirectory, 16> DataDirectory{};
};

struct PeSection {
    std::string Name;  // the 8 raw name bytes, zero fill included
    uint32_t VirtualSize = 0;
    uint32_t VirtualAddress = 0;
    uint32_t SizeOfRawData = 0;
    uint32_t PointerToRawData = 0;
    uint32_t PointerToRelocations = 0;
    uint32_t PointerToLinenumbers = 0;
    uint16_t NumberOfRelocations = 0;
    uint16_t NumberOfLinenumbers = 0;
    uint32_t Characteristics = 0;

    // Whether rva falls in [VirtualAddress, VirtualAddress + span), span being VirtualSize
    // or SizeOfRawData when VirtualSize is 0 (32-bit sum, as the loader computes it).
    bool Contains(uint32_t rva) const noexcept;
};

class PeImage {
  public:
    static constexpr uint16_t kPe32Magic = 0x10B;
    static constexpr uint16_t kPe32PlusMagic = 0x20B;
    static constexpr uint16_t kFileDll = 0x2000;
    static constexpr uint32_t kSignaturePe = 0x4550;
    static constexpr uint32_t kSignatureNe = 0x454E;
    static constexpr uint32_t kSignatureLe = 0x454C;

    // An empty image: no view, not valid.
    PeImage() = default;
    // Parses the view (may be null: an invalid image). Never throws for bad content.
    explicit PeImage(std::shared_ptr<const detail::MemoryViewImpl> view);

    bool IsValid() const noexcept { return valid_; }
    bool IsConstructed() const noexcept { return constructed_ != 0; }
    const std::shared_ptr<const detail::MemoryViewImpl>& View() const noexcept { return view_; }
    uint64_t ContentSize() const noexcept { return contentSize_; }
    uint32_t SignatureKind() const noexcept { return signatureKind_; }
    // 0 invalid, 1 low-alignment image (file and section alignment equal and small),
    // 2 normal image.
    int32_t AlignmentMode() const noexcept { return alignmentMode_; }
    int32_t ELfanew() const noexcept { return eLfanew_; }
    const PeFileHeader& FileHeader() const noexcept { return fileHeader_; }
    const PeOptionalHeader& OptionalHeader() const noexcept { return optionalHeader_; }
    const std::vector<PeSection>& Sections() const noexcept { return sections_; }
    bool IsPe32Plus() const noexcept { return optionalHeader_.Magic == kPe32PlusMagic; }

    // The data directory of index 0 to 15; any other index throws std::out_of_range.
    const PeDataDirectory& DataDirectory(int index) const;
    // The first section in table order that holds rva, or none.
    const PeSection* FindSection(uint32_t rva) const noexcept;
    // rva as a file offset through its section; 0 when no section holds it.
    uint32_t RvaToFileOffset(uint32_t rva) const noexcept;
    // The last section of the table, or none.
    const PeSection* LastSection() const noexcept;
    // The PE header checksum over the whole content, as the loader computes it.
    uint32_t ComputeChecksum() const noexcept;

  private:
    bool Parse() noexcept;

    int constructed_ = 0;
    std::shared_ptr<const detail::MemoryViewImpl> view_;
    bool valid_ = false;
    uint32_t signatureKind_ = 0;
    int32_t alignmentMode_ = 0;
    int32_t eLfanew_ = 0;
    uint64_t contentSize_ = 0;
    PeFileHeader fileHeader_;
    PeOptionalHeader optionalHeader_;
    std::vector<PeSection> sections_;
};

}  // namespace Umbrane
