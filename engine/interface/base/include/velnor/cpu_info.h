// Facts about the processor, read once with CPUID, and the bit counts whose code path they
// choose. Get() fills the record under a thread-safe one-time initialisation; the record
// never changes afterwards and lives for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velnor {

struct CpuInfo {
    std::string vendor;  // 12 characters from leaf 0, e.g. "GenuineIntel"
    std::string brand;   // leaves 0x80000002-4, cut at its first NUL; empty when absent
    bool isIntel = false;
    bool isAmd = false;
    uint32_t leaf1Ecx = 0, leaf1Edx = 0;  // 0 when the leaf is absent
    uint32_t leaf7Ebx = 0, leaf7Ecx = 0;
    uint32_t ext1Ecx = 0, ext1Edx = 0;  // leaf 0x80000001

    static constexpr uint32_t kSse42 = 1u << 20;   // leaf 1 ECX
    static constexpr uint32_t kPopcnt = 1u << 23;  // leaf 1 ECX

    bool HasSse42() const noexcept { return (leaf1Ecx & kSse42) != 0; }
    bool HasPopcnt() const noexcept { return (leaf1Ecx & kPopcnt) != 0; }

    static const CpuInfo& Get();
};

namespace Bits {

// Set bits of one byte and of a byte range. The first call chooses the processor's
// population-count instruction when it has one, the portable count otherwise; later calls
// go straight to the choice. Safe from any thread.
uint32_t PopCount(uint8_t value);
uint64_t PopCountBuffer(const void* data, size_t size);

// The two forms, for tests and benchmarks; PopCountHardware needs CpuInfo::HasPopcnt().
uint64_t PopCountPortable(const void* data, size_t size);
uint64_t PopCountHardware(const void* data, size_t size);

}  // namespace Bits
}  // namespace Velnor
