// The ".vxc" table file: what a verdict-cache table looks like on disk, and the pure
// encoder and decoder of that layout (docs/verdict-cache-files.md).
//
//   0   8  magic "VLNSCDB" + 0x01
//   8  16  table GUID (Data1, Data2, Data3 little-endian, then Data4)
//  24   1  key size K
//  25   4  N, record slots (uint32)
//  29   4  F, free slots (uint32)
//  33      N records of R bytes, slot 0 first
//          N - F index entries: K key bytes, then the slot (uint32)
//          F free slots (uint32), front of the queue first
//
// The decoder trusts nothing it reads: every count and size is checked in 64-bit
// arithmetic against the bytes that are there before anything is allocated, and every
// slot must be below N and named exactly once, by the index or by the free queue. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/com/guid.h"

namespace Velnor::VerdictFiles::TableFile {

inline constexpr size_t kHeaderSize = 33;

// The low `bytes` bytes of value at `at`, little-endian, and back.
inline void PutLittleEndian(uint8_t* at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint64_t GetLittleEndian(const uint8_t* at, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint64_t{at[i]} << (8 * i);
    return value;
}
inline constexpr uint8_t kMagic[8] = {'V', 'L', 'N', 'S', 'C', 'D', 'B', 0x01};

// A table as the file holds it: records back to back, live keys with their slots, free
// slots in queue order.
struct Contents {
    uint32_t slots = 0;                  // N
    std::vector<uint8_t> records;        // N x R bytes
    std::vector<uint8_t> keys;           // (N - F) x K bytes
    std::vector<uint32_t> keySlots;      // N - F slots, one per key
    std::vector<uint32_t> freeSlots;     // F slots
};

// The bytes of a whole table file.
std::vector<uint8_t> Encode(const GUID& guid, size_t recordSize, size_t keySize,
                            const Contents& contents);

// Reads a table file's bytes into contents. False with the reason in error (contents then
// unspecified) for a short or foreign header, counts the file cannot hold, a slot outside
// the table, a slot named twice, or a key listed twice. Bytes past the free slots are
// ignored.
bool Decode(std::span<const uint8_t> bytes, const GUID& guid, size_t recordSize,
            size_t keySize, Contents& contents, std::string& error);

// Writes bytes to path through a temporary file in the same folder that is synced and then
// renamed over path (mode 0600), and syncs the folder, so that a crash leaves either the
// old file or the new one. False with the errno text in error.
bool WriteAtomically(const std::string& path, std::span<const uint8_t> bytes,
                     std::string& error);

// Reads a whole regular file (at most maxBytes). False with the reason in error; a missing
// file gives false with error empty.
bool ReadWhole(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& bytes,
               std::string& error);

}  // namespace Velnor::VerdictFiles::TableFile
