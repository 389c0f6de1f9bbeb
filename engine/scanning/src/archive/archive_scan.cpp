#include "umbrane/archive_scan.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string_view>

#include "platform/text.h"

namespace Umbrane {

namespace {

// The members' places in the order they are scanned: folders breadth first, each
// folder's files in the order they were extracted, its subfolders in the order their
// first members were. Folders are found by their parent and last component, so a name
// costs its length however deep it lies.
std::vector<const std::string*> ScanOrder(const std::vector<std::string>& members) {
    struct Folder {
        std::vector<const std::string*> files;
        std::vector<size_t> children;
    };
    std::vector<Folder> folders(1);
    SevenZipArchive::NameTree index;  // a folder's node is its slot
    for (const std::string& member : members) {
        size_t folder = 0;
        size_t start = 0;
        for (size_t slash = member.find('/'); slash != std::string::npos;
             start = slash + 1, slash = member.find('/', start)) {
            const auto [child, added] = index.Child(
                uint32_t(folder), std::string_view(member).substr(start, slash - start));
            if (added) {
                folders[folder].children.push_back(child);
                folders.emplace_back();
            }
            folder = child;
        }
        folders[folder].files.push_back(&member);
    }
    std::vector<const std::string*> order;
    order.reserve(members.size());
    std::deque<size_t> pending{0};
    while (!pending.empty()) {
        const Folder& folder = folders[pending.front()];
        pending.pop_front();
        order.insert(order.end(), folder.files.begin(), folder.files.end());
        pending.insert(pending.end(), folder.children.begin(), folder.children.end());
    }
    return order;
}

ArchiveBound BoundOf(SevenZipArchive::ExtractBound bound) {
    switch (bound) {
        case SevenZipArchive::ExtractBound::Members:
            return ArchiveBound::Members;
        case SevenZipArchive::ExtractBound::Bytes:
            return ArchiveBound::Bytes;
        case SevenZipArchive::ExtractBound::Memory:
            return ArchiveBound::Memory;
        case SevenZipArchive::ExtractBound::Stopped:
            return ArchiveBound::Stopped;
        default:
            return ArchiveBound::None;
    }
}

// The memory one member may take in the extraction's own buffer: most members are small
// and are scanned from it. A nested archive is extracted while its parent's member waits,
// so it takes less. A member beyond it goes to a memory file, which the scan maps.
constexpr uint64_t kKeptBytes = 64 << 20;
constexpr uint64_t kNestedKeptBytes = 16 << 20;
// And what all extractions of the process keep in their buffers at once, on every thread:
// a member that finds no room goes to a memory file too, so that scanning on many threads
// takes no more buffer memory than one thread does.
constexpr uint64_t kKeptBytesOfAllScans = 64 << 20;

SevenZipArchive::KeptMemory& KeptMemoryOfAllScans() {
    static SevenZipArchive::KeptMemory pool(kKeptBytesOfAllScans);
    return pool;
}

SevenZipArchive::MemoryFilePool& MemoryFilesOfAllScans() {
    static SevenZipArchive::MemoryFilePool pool(ExtractionMemoryOfAllScans());
    return pool;
}

}  // namespace

uint64_t ExtractionMemoryOfAllScans() noexcept {
    constexpr uint64_t kLeast = 256ull << 20;
    constexpr uint64_t kMost = 1ull << 30;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return kLeast;
    const uint64_t eighth = static_cast<uint64_t>(pages) / 8 * static_cast<uint64_t>(pageSize);
    return std::clamp(eighth, kLeast, kMost);
}

const GUID* ArchiveFormatOfType(int32_t typeId) noexcept {
    namespace F = SevenZipArchive::Format;
    switch (typeId) {
        case 3:
            return &F::kGZip;
        case 7:
            return &F::kBZip2;
        case 10:
            return &F::kZip;
        case 12:
            return &F::kRar;
        case 14:
            return &F::kArj;
        case 21:
            return &F::kTar;
        case 25:
            return &F::kSevenZip;
        case 32:
            return &F::kCab;
        case 33:
            return &F::kXar;
        case 34:
            return &F::kGpt;
        default:
            return nullptr;
    }
}

ArchiveScanStatus ScanArchiveMembers(const GUID& formatId,
                                     const SevenZipArchive::ArchiveSource& source, uint64_t depth,
                                     const ArchiveScanSettings& settings,
                                     SevenZipArchive::ExtractTotals& totals,
                                     const std::function<bool()>& stopped,
                                     const std::function<void(const ArchiveMember&)>& scanMember) {
    ArchiveScanStatus status;
    if (depth >= settings.maxDepth) {
        status.bound = ArchiveBound::Depth;
        status.partial = true;
        return status;
    }
    SevenZipArchive::ExtractLimits limits;
    limits.maxMembers = settings.maxMembers;
    limits.maxTotalBytes = settings.maxTotalBytes;
    limits.maxKeptBytes = depth == 0 ? kKeptBytes : kNestedKeptBytes;
    limits.keptPool = &KeptMemoryOfAllScans();
    limits.totals = &totals;
    limits.stopped = stopped;
    limits.memoryFiles = &MemoryFilesOfAllScans();
    // Each member is scanned as it is finished, while its bytes are still in the buffer
    // the extraction reuses (and in the processor's cache): no member waits in memory
    // for the others.
    const SevenZipArchive::ExtractReport report = SevenZipArchive::ExtractArchiveInMemory(
        formatId, source, {settings.libraryPath, settings.password}, limits,
        [&](const std::string& relative, const SevenZipArchive::MemberContent& content) {
            const std::u16string memberPath = platform::FromUtf8(relative);
            scanMember(ArchiveMember{memberPath, depth + 1, content});
        });
    // Without an archive that opens, the archive is judged as plain content, and its
    // result says that its members were not looked at.
    if (!report.opened) {
        status.partial = true;
        status.unopened = report.loaded ? "the archive could not be opened"
                                        : "the 7-Zip library could not be loaded";
        return status;
    }

    status.extracted = true;
    status.partial = !report.Complete();
    status.bound = BoundOf(report.bound);
    status.refused = report.refused;
    status.failed = report.failed;
    status.longNames = report.longNames;
    status.order.reserve(report.members.size());
    for (const std::string* relative : ScanOrder(report.members)) {
        status.order.push_back(report.memberCalls[relative - report.members.data()]);
    }
    status.membersScanned = status.order.size();
    return status;
}

}  // namespace Umbrane
