// Byte layout of a signature database file (.cdb): a 79-byte header with an MD5 digest, an
// optional metadata block, a directory of hashed indexes that map a fixed-width key to
// record references, and an area of fixed-size pages holding the records, stored or
// LZMA-compressed. Every integer is little-endian and unsigned. The reader and the
// suite's generator both take their offsets from here, so the two cannot drift apart.
// Constants only; nothing here touches a file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Umbrane::Data::Format {

inline constexpr char kMagic[8] = {'V', 'E', 'L', 'N', 'O', 'R', 'D', 'B'};
inline constexpr uint32_t kVersion = 3;

// DatabaseHeader: field offsets from the start of the file.
inline constexpr size_t kHeaderSize = 79;
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kVersionAt = 8;
inline constexpr size_t kDigestAt = 12;  // MD5 of [0, 12) then [28, end)
inline constexpr size_t kDigestSize = 16;
inline constexpr size_t kInfoAt = 28;  // DatabaseInfo, 16 bytes
inline constexpr size_t kInfoSize = 16;
inline constexpr size_t kIndexCountAt = 44;  // 1 byte
inline constexpr size_t kRecordCountAt = 45;
inline constexpr size_t kPageSizeAt = 53;  // 2 bytes
inline constexpr size_t kMetadataOffsetAt = 55;
inline constexpr size_t kMetadataLengthAt = 59;
inline constexpr size_t kDirectoryOffsetAt = 63;
inline constexpr size_t kPageAreaOffsetAt = 71;

// DatabaseInfo type tags: three capitals and a zero byte, read as one 32-bit value.
inline constexpr uint32_t kTagGbs = 0x00534247;  // "GBS" trusted content
inline constexpr uint32_t kTagPes = 0x00534550;  // "PES" PE sections
inline constexpr uint32_t kTagUas = 0x00534155;  // "UAS" URLs
inline constexpr uint32_t kTagGms = 0x00534D47;  // "GMS": any tag but the three above

// IndexDescriptor: 13 bytes each, back to back at the directory offset.
inline constexpr size_t kDescriptorSize = 13;
inline constexpr uint8_t kIndexKindHashedNonUnique = 4;
inline constexpr size_t kDescKindAt = 0;
inline constexpr size_t kDescKeyWidthAt = 1;  // 2 bytes, in bytes
inline constexpr size_t kDescPageBitsAt = 3;  // 1 byte, in bits
inline constexpr size_t kDescSlotBitsAt = 4;  // 1 byte, in bits
inline constexpr size_t kDescIndexOffsetAt = 5;

// HashedIndexHeader, then the occupancy bitmap, the offset table and the entry table.
inline constexpr size_t kIndexHeaderSize = 9;
inline constexpr size_t kIndexBucketCountAt = 0;
inline constexpr size_t kIndexUsedCountAt = 4;
inline constexpr size_t kIndexOffsetBitsAt = 8;

// PageHeader: 7 bytes, then the payload, then `tail` unused bytes.
inline constexpr size_t kPageHeaderSize = 7;
inline constexpr uint8_t kMethodStored = 0;
inline constexpr uint8_t kMethodLzma = 2;
inline constexpr size_t kLzmaPropsSize = 5;  // lc/lp/pb byte and a 32-bit dictionary size

// MetadataBlock: a 32-bit unpacked length, a method byte, the payload.
inline constexpr size_t kMetadataPrefixSize = 5;

// PartRecord: the first 12 bytes of a main file's decoded metadata.
inline constexpr uint32_t kPartRecordMagic = 0x00545250;  // "PRT"
inline constexpr size_t kPartRecordSize = 12;

// RecordRef limits: a page number fits 24 bits and a slot 16.
inline constexpr uint64_t kMaxPageNumber = 0xFFFFFF;
inline constexpr uint64_t kMaxSlot = 0xFFFF;

}  // namespace Umbrane::Data::Format
