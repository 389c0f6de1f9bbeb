#include "velnor/platform_info.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Velnor {

namespace {

void CheckField(int32_t value) {
    if (value < 0) throw std::range_error("Invalid version field.");
}

// A "Key:   123 kB" line of /proc/meminfo or /proc/self/status, in bytes; 0 when absent.
uint64_t KilobyteField(std::string_view text, std::string_view key, bool& found) {
    size_t at = 0;
    while ((at = text.find(key, at)) != std::string_view::npos) {
        if ((at == 0 || text[at - 1] == '\n') && at + key.size() < text.size() &&
            text[at + key.size()] == ':') {
            size_t p = at + key.size() + 1;
            while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
            uint64_t value = 0;
            const auto [end, ec] =
                std::from_chars(text.data() + p, text.data() + text.size(), value);
            if (ec == std::errc()) {
                found = true;
                return value * 1024;
            }
            return 0;
        }
        at += key.size();
    }
    return 0;
}

uint64_t KilobyteField(std::string_view text, std::string_view key) {
    bool found = false;
    return KilobyteField(text, key, found);
}

std::string ReadWhole(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The user address space of an x86-64 process (47 bits, less the top guard page), or the
// address-space limit when one is set.
uint64_t AddressSpace() {
    uint64_t space = (uint64_t{1} << 47) - 4096;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < space) {
        space = limit.rlim_cur;
    }
    return space;
}

}  // namespace

Version::Version(int32_t major, int32_t minor) : major(major), minor(minor) {
    CheckField(major);
    CheckField(minor);
}

Version::Version(int32_t major, int32_t minor, int32_t build, int32_t revision)
    : major(major), minor(minor), build(build), revision(revision) {
    CheckField(major);
    CheckField(minor);
    CheckField(build);
    CheckField(revision);
}

namespace Platform {

bool MemoryStatusFromMeminfo(std::string_view meminfo, uint64_t addressSpace,
                             uint64_t processVirtual, MemoryStatus& status) {
    status = MemoryStatus{};
    bool found = false;
    const uint64_t total = KilobyteField(meminfo, "MemTotal", found);
    if (!found || total == 0) return false;
    bool haveAvailable = false;
    uint64_t available = KilobyteField(meminfo, "MemAvailable", haveAvailable);
    if (!haveAvailable) {
        // Kernels before 3.14 lack MemAvailable: free memory plus what caches would give.
        available = KilobyteField(meminfo, "MemFree") + KilobyteField(meminfo, "Buffers") +
                    KilobyteField(meminfo, "Cached");
    }
    if (available > total) available = total;
    const uint64_t swapTotal = KilobyteField(meminfo, "SwapTotal");
    uint64_t swapFree = KilobyteField(meminfo, "SwapFree");
    if (swapFree > swapTotal) swapFree = swapTotal;

    status.totalPhys = total;
    status.availPhys = available;
    status.memoryLoad = static_cast<uint32_t>((total - available) * 100 / total);
    status.totalPageFile = total + swapTotal;
    status.availPageFile = available + swapFree;
    status.totalVirtual = addressSpace;
    status.availVirtual = processVirtual < addressSpace ? addressSpace - processVirtual : 0;
    return true;
}

bool GetMemoryStatus(MemoryStatus& status) {
    const std::string meminfo = ReadWhole("/proc/meminfo");
    const uint64_t processVirtual = KilobyteField(ReadWhole("/proc/self/status"), "VmSize");
    if (MemoryStatusFromMeminfo(meminfo, AddressSpace(), processVirtual, status)) return true;
    // Without /proc, sysinfo still knows the totals.
    struct sysinfo info {};
    if (sysinfo(&info) != 0 || info.totalram == 0) {
        status = MemoryStatus{};
        return false;
    }
    const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    std::ostringstream text;
    text << "MemTotal: " << info.totalram * unit / 1024 << " kB\n"
         << "MemAvailable: " << (info.freeram + info.bufferram) * unit / 1024 << " kB\n"
         << "SwapTotal: " << info.totalswap * unit / 1024 << " kB\n"
         << "SwapFree: " << info.freeswap * unit / 1024 << " kB\n";
    return MemoryStatusFromMeminfo(text.str(), AddressSpace(), processVirtual, status);
}

OsVersionInfo OsVersionFromRelease(std::string_view release) {
    OsVersionInfo info;
    uint32_t* fields[] = {&info.majorVersion, &info.minorVersion, &info.buildNumber};
    const char* p = release.data();
    const char* end = release.data() + release.size();
    for (uint32_t* field : fields) {
        const auto [next, ec] = std::from_chars(p, end, *field);
        if (ec != std::errc()) {
            *field = 0;
            break;
        }
        p = next;
        if (p == end || *p != '.') break;
        ++p;
    }
    return info;
}

OsVersionInfo GetOsVersion() {
    struct utsname name {};
    if (uname(&name) != 0) return {};
    return OsVersionFromRelease(name.release);
}

}  // namespace Platform
}  // namespace Velnor
