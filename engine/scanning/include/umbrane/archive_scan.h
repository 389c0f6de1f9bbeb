// Archive scanning: an archive met by the scan pipeline is extracted with the 7-Zip
// library into a fresh private folder, each extracted member is handed back to the
// pipeline (its path inside the archive, one nesting level deeper; its bytes from memory
// when they were kept there, with no file unless a step asks for one), and the folder is
// deleted before the step ends. IsTemporaryPath tells a caller whether a path lies in one
// of the folders that exist at the moment.
//
// Bounds, all settings: nesting depth (an archive at the maximum depth is not extracted
// and is judged as plain content), members and bytes written per archive. Hitting a bound,
// a refused member (a climbing name, a link) or a member that failed (CRC, password, disk)
// leaves the members already written to be scanned and marks the step partial.
//
// Threading: any number of archive scans may run at once, each with its own folder; the
// folder registry is the only shared state and is guarded. Failure: nothing here throws
// for archive content; exceptions of the member scanner pass through, and the folder is
// deleted on the way out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/sevenzip/archive.h"

namespace Umbrane {

struct ArchiveScanSettings {
    std::string libraryPath{SevenZipArchive::kDefaultLibraryPath};
    std::u16string password{SevenZipArchive::kDefaultPassword};
    uint64_t maxDepth = 5;                // archives nested deeper are judged as plain content
    uint64_t maxMembers = 10'000;         // members (files and folders) per archive
    uint64_t maxTotalBytes = 1ull << 30;  // bytes written per archive
};

// This machine's settings: the registry key "Software\VELNOR\Granite\Engine" may hold
// "SevenZipLibrary" (an absolute path) and "ArchiveMaxDepth", "ArchiveMaxMembers" and
// "ArchiveMaxBytes" (decimal). A value that is missing or not valid keeps its default.
ArchiveScanSettings ReadArchiveSettings();

// One private extraction folder: made (0700, mkdtemp) under the extraction root and
// registered by Make, deleted with everything in it and unregistered when the last
// reference goes. The root's own parent folders are made only when they are missing.
// The root: the folder named by platform::locations::kScanTempVariable when it is set;
// else the service's run folder or, for the real root, $TMPDIR when either is a memory
// file system this process may write; else the data folder's Temp.
class TemporaryFolder {
  public:
    // Throws std::system_error when no folder can be made in any place.
    static std::shared_ptr<TemporaryFolder> Make();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::u16string& Path() const noexcept { return path_; }

  private:
    explicit TemporaryFolder(std::u16string path) : path_(std::move(path)) {}
    std::u16string path_;
};

// Whether path lies strictly inside a folder that exists now (the folder itself, without a
// trailing "/", does not). Thread-safe.
bool IsTemporaryPath(const std::u16string& path);

// Extracts every member of the archive at archivePath (class formatId) into destination.
// With keptBytes, up to that many bytes of members are kept in memory instead of written
// (the report's kept; SevenZipArchive::ExtractLimits::keptOnlyInMemory), and the report
// lists every member; with onMember too, each member is handed to it as it is finished
// instead (SevenZipArchive::ExtractLimits::onMember). See SevenZipArchive::ExtractReport
// for what it tells.
SevenZipArchive::ExtractReport ExtractArchive(
    const GUID& formatId, const std::u16string& archivePath, const std::u16string& destination,
    const ArchiveScanSettings& settings, uint64_t keptBytes = 0,
    SevenZipArchive::MemberHandler onMember = {});

// The archive handler class for a detected file-type id (GZip, BZip, ZIP, RAR, ARJ, TAR,
// 7zip, MS CAB, XAR, GPT), or null when the type is no archive the step opens.
const GUID* ArchiveFormatOfType(int32_t typeId) noexcept;

enum class ArchiveBound { None, Depth, Members, Bytes };

// What the archive step did.
struct ArchiveScanStatus {
    bool extracted = false;  // the archive opened and its members (or some) were written
    bool partial = false;    // members are missing: a bound, a refusal or a failure
    std::string unopened;    // why no member could be extracted at all; empty when some were
    ArchiveBound bound = ArchiveBound::None;
    uint64_t membersScanned = 0;
    uint64_t refused = 0;
    uint64_t failed = 0;
    // The archive's members in the order their results are listed, each as the number of
    // the scanMember call that scanned it (0 for the first): folders breadth first, each
    // folder's files in the order they were extracted, its subfolders in the order their
    // first members were. A call that is not here scanned a member that a later one of
    // its name replaced: only the later content counts, at its later place.
    std::vector<uint64_t> order;
};

// One extracted member handed to the scanner.
struct ArchiveMember {
    const std::u16string& path;        // the member's file, inside the temporary folder
    const std::u16string& memberPath;  // its path inside the archive, no leading "/"
    uint64_t depth;                    // the archive's depth + 1
    // The member's bytes, when extraction kept them in memory (a member that is not
    // empty and fits the memory kept per archive); null otherwise. Valid during the call
    // only. Kept bytes are not on disk until WriteFile: most members are only scanned,
    // and nothing reads their files.
    const std::vector<uint8_t>* content = nullptr;
    // The temporary folder and the member's place below it, for WriteFile.
    const std::u16string* folder = nullptr;
    const std::string* relative = nullptr;

    // Makes the file at path from the kept bytes, for a step that needs the file (a
    // nested archive is opened from it); true when the file is there. Call at most once.
    bool WriteFile() const;
};

// The archive step for an archive at the given depth (0 at the top): extracts it into a
// new TemporaryFolder, calls scanMember for each member as it is extracted (with its
// bytes when they were kept, so that scanning needs no file; a nested archive's own
// extraction may run in the call), says in the status which calls make the archive's
// results and in what order, and deletes the folder. Without extraction (depth bound, no
// folder, unreadable or foreign archive, no library) no member is scanned, and the
// status is partial and says why.
ArchiveScanStatus ScanArchiveMembers(const GUID& formatId, const std::u16string& archivePath,
                                     uint64_t depth, const ArchiveScanSettings& settings,
                                     const std::function<void(const ArchiveMember&)>& scanMember);

}  // namespace Umbrane
