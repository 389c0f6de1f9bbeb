// CRC-32C (Castagnoli: reflected polynomial 0x82F63B78, initial value and final XOR
// 0xFFFFFFFF), the engine's checksum for database keys and patch-file integrity words.
// The value is part of the database formats: the key hash picks a database part and a
// bucket, so every routine here gives bit-for-bit the same result. Pure functions, safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Umbrane::Cryptography {

// Continues a CRC: previous is the CRC of the bytes before (0 to start), so
// Crc32CUpdate(B, Crc32CUpdate(A, 0)) is the CRC of A followed by B. The first call picks
// the SSE4.2 routine when the processor has it, else the table routine.
uint32_t Crc32CUpdate(const void* data, size_t size, uint32_t previous);

// The database key hash: the CRC-32C of exactly the key's bytes. Keys of 8, 16 and 64
// bytes take short paths; every length gives the value of Crc32CUpdate(key, size, 0).
uint32_t KeyHash(const void* key, size_t size);

// The two routines, for tests and benchmarks. Crc32CHardware needs SSE4.2.
uint32_t Crc32CTable(const void* data, size_t size, uint32_t previous);
uint32_t Crc32CHardware(const void* data, size_t size, uint32_t previous);
bool HasHardwareCrc32C();

}  // namespace Umbrane::Cryptography
