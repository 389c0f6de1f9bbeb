#include "velnor/cpu_info.h"

#include <cpuid.h>

#include <atomic>
#include <cstring>

namespace Velnor {

namespace {

struct Registers {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Registers Cpuid(uint32_t leaf) {
    Registers r;
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

CpuInfo Identify() {
    CpuInfo info;
    const Registers leaf0 = Cpuid(0);
    const uint32_t highest = leaf0.eax;
    char vendor[12];
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    info.vendor.assign(vendor, 12);
    info.isIntel = info.vendor == "GenuineIntel";
    info.isAmd = !info.isIntel && info.vendor == "AuthenticAMD";
    if (highest >= 1) {
        const Registers r = Cpuid(1);
        info.leaf1Ecx = r.ecx;
        info.leaf1Edx = r.edx;
    }
    if (highest >= 7) {
        const Registers r = Cpuid(7);
        info.leaf7Ebx = r.ebx;
        info.leaf7Ecx = r.ecx;
    }
    const uint32_t highestExtended = Cpuid(0x80000000).eax;
    if (highestExtended > 0x80000000 && highestExtended < 0x8000FFFF) {
        const Registers r = Cpuid(0x80000001);
        info.ext1Ecx = r.ecx;
        info.ext1Edx = r.edx;
    }
    if (highestExtended >= 0x80000004 && highestExtended < 0x8000FFFF) {
        char brand[49] = {};
        for (uint32_t i = 0; i < 3; ++i) {
            const Registers r = Cpuid(0x80000002 + i);
            std::memcpy(brand + 16 * i, &r, 16);
        }
        info.brand = brand;
    }
    return info;
}

uint64_t PopCountWord(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (x * 0x0101010101010101ULL) >> 56;
}

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

__attribute__((target("popcnt"))) uint32_t PopCountByteHardware(uint8_t value) {
    return static_cast<uint32_t>(__builtin_popcount(value));
}

uint32_t PopCountBytePortable(uint8_t value) { return static_cast<uint32_t>(PopCountWord(value)); }

uint32_t ChooseByte(uint8_t value);
uint64_t ChooseBuffer(const void* data, size_t size);

std::atomic<uint32_t (*)(uint8_t)> g_byte{ChooseByte};
std::atomic<uint64_t (*)(const void*, size_t)> g_buffer{ChooseBuffer};

uint32_t ChooseByte(uint8_t value) {
    auto chosen = CpuInfo::Get().HasPopcnt() ? PopCountByteHardware : PopCountBytePortable;
    g_byte.store(chosen, std::memory_order_relaxed);
    return chosen(value);
}

uint64_t ChooseBuffer(const void* data, size_t size) {
    auto chosen = CpuInfo::Get().HasPopcnt() ? Bits::PopCountHardware : Bits::PopCountPortable;
    g_buffer.store(chosen, std::memory_order_relaxed);
    return chosen(data, size);
}

}  // namespace

const CpuInfo& CpuInfo::Get() {
    static const CpuInfo info = Identify();
    return info;
}

namespace Bits {

uint32_t PopCount(uint8_t value) { return g_byte.load(std::memory_order_relaxed)(value); }

uint64_t PopCountBuffer(const void* data, size_t size) {
    return g_buffer.load(std::memory_order_relaxed)(data, size);
}

uint64_t PopCountPortable(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t count = 0;
    for (; size >= 32; p += 32, size -= 32) {
        count += PopCountWord(Load64(p)) + PopCountWord(Load64(p + 8)) +
                 PopCountWord(Load64(p + 16)) + PopCountWord(Load64(p + 24));
    }
    for (; size > 0; ++p, --size) count += PopCountWord(*p);
    return count;
}

__attribute__((target("popcnt"))) uint64_t PopCountHardware(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t count = 0;
    for (; size >= 32; p += 32, size -= 32) {
        count += __builtin_popcountll(Load64(p)) + __builtin_popcountll(Load64(p + 8)) +
                 __builtin_popcountll(Load64(p + 16)) + __builtin_popcountll(Load64(p + 24));
    }
    for (; size >= 8; p += 8, size -= 8) count += __builtin_popcountll(Load64(p));
    for (; size > 0; ++p, --size) count += __builtin_popcount(*p);
    return count;
}

}  // namespace Bits
}  // namespace Velnor
