#include "umbrane/cryptography/crc32c.h"

#include <nmmintrin.h>

#include <array>
#include <atomic>
#include <cstring>

#include "velnor/cpu_info.h"

namespace Umbrane::Cryptography {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;

// Table k gives the CRC contribution of a byte followed by k zero bytes.
using SliceTables = std::array<std::array<uint32_t, 256>, 16>;

constexpr SliceTables MakeSliceTables() {
    SliceTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t crc = b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
        t[0][b] = crc;
    }
    for (size_t k = 1; k < 16; ++k) {
        for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
    return t;
}

constexpr SliceTables kSlice = MakeSliceTables();
static_assert(kSlice[0][1] == 0xF26B8303 && kSlice[0][2] == 0xE13B70F7 &&
              kSlice[0][3] == 0x1350F3F4);

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The raw register (no complement) after appending `zeros` zero bytes.
constexpr uint32_t ShiftByZeros(uint32_t crc, size_t zeros) {
    for (size_t i = 0; i < zeros; ++i) crc = (crc >> 8) ^ kSlice[0][crc & 0xFF];
    return crc;
}

// Four tables, one per byte of a register, holding the effect of appending N zero bytes;
// built from the 32 single-bit shifts since the shift is linear.
struct ShiftTables {
    std::array<std::array<uint32_t, 256>, 4> t{};

    explicit ShiftTables(size_t zeros) {
        uint32_t bit[32];
        for (int i = 0; i < 32; ++i) bit[i] = ShiftByZeros(1u << i, zeros);
        for (int j = 0; j < 4; ++j) {
            for (uint32_t v = 0; v < 256; ++v) {
                uint32_t r = 0;
                for (int b = 0; b < 8; ++b) {
                    if (v & (1u << b)) r ^= bit[8 * j + b];
                }
                t[j][v] = r;
            }
        }
    }

    uint32_t operator()(uint32_t crc) const {
        return t[0][crc & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[2][(crc >> 16) & 0xFF] ^
               t[3][crc >> 24];
    }
};

constexpr size_t kLongBlock = 8192;
constexpr size_t kShortBlock = 256;

const ShiftTables& LongShift() {
    static const ShiftTables tables(kLongBlock);
    return tables;
}
const ShiftTables& ShortShift() {
    static const ShiftTables tables(kShortBlock);
    return tables;
}

uint32_t TableRaw(const uint8_t* p, size_t n, uint32_t crc) {
    for (; n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; --n) {
        crc = (crc >> 8) ^ kSlice[0][(crc ^ *p++) & 0xFF];
    }
    for (; n >= 16; n -= 16, p += 16) {
        const uint64_t a = Load64(p) ^ crc;
        const uint64_t b = Load64(p + 8);
        crc = kSlice[15][a & 0xFF] ^ kSlice[14][(a >> 8) & 0xFF] ^ kSlice[13][(a >> 16) & 0xFF] ^
              kSlice[12][(a >> 24) & 0xFF] ^ kSlice[11][(a >> 32) & 0xFF] ^
              kSlice[10][(a >> 40) & 0xFF] ^ kSlice[9][(a >> 48) & 0xFF] ^ kSlice[8][a >> 56] ^
              kSlice[7][b & 0xFF] ^ kSlice[6][(b >> 8) & 0xFF] ^ kSlice[5][(b >> 16) & 0xFF] ^
              kSlice[4][(b >> 24) & 0xFF] ^ kSlice[3][(b >> 32) & 0xFF] ^
              kSlice[2][(b >> 40) & 0xFF] ^ kSlice[1][(b >> 48) & 0xFF] ^ kSlice[0][b >> 56];
    }
    for (; n > 0; --n) crc = (crc >> 8) ^ kSlice[0][(crc ^ *p++) & 0xFF];
    return crc;
}

// Three independent CRC streams over three consecutive blocks hide the instruction's
// latency; the partial results are joined by shifting over a block of zeros.
template <size_t Block>
__attribute__((target("sse4.2"))) inline uint32_t ThreeWay(const uint8_t*& p, size_t& n,
                                                           uint32_t crc, const ShiftTables& shift) {
    while (n >= 3 * Block) {
        uint64_t c0 = crc, c1 = 0, c2 = 0;
        for (size_t i = 0; i < Block; i += 8) {
            c0 = _mm_crc32_u64(c0, Load64(p + i));
            c1 = _mm_crc32_u64(c1, Load64(p + Block + i));
            c2 = _mm_crc32_u64(c2, Load64(p + 2 * Block + i));
        }
        crc = shift(shift(static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1)) ^
              static_cast<uint32_t>(c2);
        p += 3 * Block;
        n -= 3 * Block;
    }
    return crc;
}

__attribute__((target("sse4.2"))) uint32_t HardwareRaw(const uint8_t* p, size_t n, uint32_t crc) {
    for (; n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; --n) crc = _mm_crc32_u8(crc, *p++);
    if (n >= 3 * kShortBlock) {
        crc = ThreeWay<kLongBlock>(p, n, crc, LongShift());
        crc = ThreeWay<kShortBlock>(p, n, crc, ShortShift());
    }
    uint64_t c = crc;
    for (; n >= 8; n -= 8, p += 8) c = _mm_crc32_u64(c, Load64(p));
    crc = static_cast<uint32_t>(c);
    for (; n > 0; --n) crc = _mm_crc32_u8(crc, *p++);
    return crc;
}

uint32_t Choose(const void* data, size_t size, uint32_t previous);

std::atomic<uint32_t (*)(const void*, size_t, uint32_t)> g_update{Choose};

uint32_t Choose(const void* data, size_t size, uint32_t previous) {
    auto chosen = HasHardwareCrc32C() ? Crc32CHardware : Crc32CTable;
    g_update.store(chosen, std::memory_order_relaxed);
    return chosen(data, size, previous);
}

__attribute__((target("sse4.2"))) uint32_t KeyHashHardware(const uint8_t* p, size_t words) {
    uint64_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < words; ++i) c = _mm_crc32_u64(c, Load64(p + 8 * i));
    return ~static_cast<uint32_t>(c);
}

const bool g_hardwareKeyHash = HasHardwareCrc32C();

}  // namespace

bool HasHardwareCrc32C() { return Velnor::CpuInfo::Get().HasSse42(); }

uint32_t Crc32CTable(const void* data, size_t size, uint32_t previous) {
    return ~TableRaw(static_cast<const uint8_t*>(data), size, ~previous);
}

uint32_t Crc32CHardware(const void* data, size_t size, uint32_t previous) {
    return ~HardwareRaw(static_cast<const uint8_t*>(data), size, ~previous);
}

uint32_t Crc32CUpdate(const void* data, size_t size, uint32_t previous) {
    return g_update.load(std::memory_order_relaxed)(data, size, previous);
}

uint32_t KeyHash(const void* key, size_t size) {
    if (g_hardwareKeyHash && (size == 8 || size == 16 || size == 64)) {
        return KeyHashHardware(static_cast<const uint8_t*>(key), size / 8);
    }
    return Crc32CUpdate(key, size, 0);
}

}  // namespace Umbrane::Cryptography
