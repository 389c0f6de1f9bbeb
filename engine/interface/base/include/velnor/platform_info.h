// Facts about the machine and the operating system that the engine's information objects
// report: the memory status (in the layout and meaning of the platform's 64-byte memory
// status record) and the operating-system version, plus the version record they are
// reported in. Each call takes a fresh snapshot; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Velnor {

// A version: four signed fields, -1 for one that was not given.
struct Version {
    int32_t major = -1;
    int32_t minor = -1;
    int32_t build = -1;
    int32_t revision = -1;

    Version() = default;
    // Throws std::range_error "Invalid version field." for a negative component.
    Version(int32_t major, int32_t minor);
    Version(int32_t major, int32_t minor, int32_t build, int32_t revision);

    // Field by field from major to revision, as signed numbers.
    friend auto operator<=>(const Version&, const Version&) = default;
};

namespace Platform {

// The memory status, laid out as the platform record the engine reports (64 bytes).
struct MemoryStatus {
    uint32_t length = 64;
    uint32_t memoryLoad = 0;            // percent of physical memory in use
    uint64_t totalPhys = 0;             // physical memory
    uint64_t availPhys = 0;             // what can be had without swapping (MemAvailable)
    uint64_t totalPageFile = 0;         // commit limit: physical memory plus swap
    uint64_t availPageFile = 0;         // available physical memory plus free swap
    uint64_t totalVirtual = 0;          // the process's user address space
    uint64_t availVirtual = 0;          // that space less what the process has mapped
    uint64_t availExtendedVirtual = 0;  // always 0
};
static_assert(sizeof(MemoryStatus) == 64);

// Fills status from sysinfo and /proc; false (and all zero but the length) on failure.
bool GetMemoryStatus(MemoryStatus& status);

// The status from the text of /proc/meminfo and the process's figures; pure, for tests.
// False when the text lacks MemTotal.
bool MemoryStatusFromMeminfo(std::string_view meminfo, uint64_t addressSpace,
                             uint64_t processVirtual, MemoryStatus& status);

// The operating-system version in the fields of the platform's version record. Only
// major, minor and build (the kernel's release numbers) are known; the rest stay zero
// (no service pack, suite or product type), as for any system newer than the record.
struct OsVersionInfo {
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    uint32_t platformId = 0;
    std::u16string servicePack;  // at most 127 characters
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t suiteMask = 0;
    uint8_t productType = 0;
};

// The running kernel's version; all zero when it cannot be read.
OsVersionInfo GetOsVersion();

// "6.1.0-18-amd64" gives 6, 1, 0; missing or bad numbers stay 0. Pure, for tests.
OsVersionInfo OsVersionFromRelease(std::string_view release);

}  // namespace Platform
}  // namespace Velnor
