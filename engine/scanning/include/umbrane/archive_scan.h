// Archive scanning: an archive met by the scan pipeline is extracted with the 7-Zip
// library into memory, read from the descriptor of the file scanned (or from the bytes of
// a member kept in memory), and each member is handed back to the pipeline as it is
// finished (its path inside the archive, one nesting level deeper; its bytes from memory,
// or from a memory file when they do not fit the memory kept). Nothing is opened by name
// and no file is made on any file system, so a scan raises no event of a watch over a
// mount, the file filter's own included.
//
// Bounds, all settings, each for the whole tree of one scanned file (its archives, the
// archives in their members, and so on down): nesting depth (an archive at the maximum
// depth is not extracted and is judged as plain content), members and bytes extracted,
// all levels together. A member name longer than SevenZipArchive::kMaxMemberNameLength is
// refused. Hitting a bound, a refused member (a climbing or overlong name, a link), a
// member that failed (CRC, password) or found no memory, or a stop leaves the members
// already extracted to be scanned and marks the step partial.
//
// Memory: what members take in memory is bounded for the process: kKeptBytesOfAllScans of
// members kept in buffers, and ExtractionMemoryOfAllScans() of memory files, which a member
// waits for or is reported not scanned (see SevenZipArchive::MemoryFilePool).
//
// Threading: any number of archive scans may run at once; they share only the memory kept
// for members, which is bounded for the process. Failure: nothing here throws for archive
// content; exceptions of the member scanner pass through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/sevenzip/archive.h"

namespace Umbrane {

struct ArchiveScanSettings {
    std::string libraryPath{SevenZipArchive::kDefaultLibraryPath};
    std::u16string password{SevenZipArchive::kDefaultPassword};
    uint64_t maxDepth = 5;                // archives nested deeper are judged as plain content
    uint64_t maxMembers = 10'000;         // members (files and folders) per scanned file
    uint64_t maxTotalBytes = 1ull << 30;  // bytes extracted per scanned file
};

// The bytes that the memory files of all archive scans of the process may hold at once:
// an eighth of the machine's memory, at least 256 MiB and at most 1 GiB. The scanning
// service judges files in its own process, so what users' archives expand to must leave
// the machine (and the service) room, whatever they scan at once; 1 GiB holds the largest
// member one file's default budget extracts.
uint64_t ExtractionMemoryOfAllScans() noexcept;

// This machine's settings: the registry key "Software\VELNOR\Granite\Engine" may hold
// "SevenZipLibrary" (an absolute path) and "ArchiveMaxDepth", "ArchiveMaxMembers" and
// "ArchiveMaxBytes" (decimal). A value that is missing or not valid keeps its default.
ArchiveScanSettings ReadArchiveSettings();

// The archive handler class for a detected file-type id (GZip, BZip, ZIP, RAR, ARJ, TAR,
// 7zip, MS CAB, XAR, GPT), or null when the type is no archive the step opens.
const GUID* ArchiveFormatOfType(int32_t typeId) noexcept;

enum class ArchiveBound { None, Depth, Members, Bytes, Memory, Stopped };

// What the archive step did.
struct ArchiveScanStatus {
    bool extracted = false;  // the archive opened and its members (or some) were extracted
    bool partial = false;    // members are missing: a bound, a refusal or a failure
    std::string unopened;    // why no member could be extracted at all; empty when some were
    ArchiveBound bound = ArchiveBound::None;
    uint64_t membersScanned = 0;
    uint64_t refused = 0;
    uint64_t failed = 0;
    uint64_t longNames = 0;
    // The archive's members in the order their results are listed, each as the number of
    // the scanMember call that scanned it (0 for the first): folders breadth first, each
    // folder's files in the order they were extracted, its subfolders in the order their
    // first members were. A call that is not here scanned a member that a later one of
    // its name replaced: only the later content counts, at its later place.
    std::vector<uint64_t> order;
};

// One extracted member handed to the scanner, valid during the call only.
struct ArchiveMember {
    const std::u16string& memberPath;  // its path inside the archive, no leading "/"
    uint64_t depth;                    // the archive's depth + 1
    // Its content: the bytes kept in memory, or a memory file (read with pread, not
    // closed) when they did not fit.
    const SevenZipArchive::MemberContent& content;
};

// The archive step for an archive at the given depth (0 at the top), read from source:
// extracts it into memory, calls scanMember for each member as it is extracted (a nested
// archive's own extraction may run in the call), and says in the status which calls make
// the archive's results and in what order. Without extraction (depth bound, unreadable or
// foreign archive, no library) no member is scanned, and the status is partial and says
// why. totals are the scanned file's (shared by every archive of its tree: the settings'
// member and byte bounds hold for their sums); the extraction ends as soon as stopped (may
// be empty) says so.
ArchiveScanStatus ScanArchiveMembers(const GUID& formatId,
                                     const SevenZipArchive::ArchiveSource& source, uint64_t depth,
                                     const ArchiveScanSettings& settings,
                                     SevenZipArchive::ExtractTotals& totals,
                                     const std::function<bool()>& stopped,
                                     const std::function<void(const ArchiveMember&)>& scanMember);

}  // namespace Umbrane
