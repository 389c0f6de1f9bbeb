// The file judge: the one chain of stages that every scan of the service puts an opened file
// through (real-time protection's opens and closes of written files, the images of running
// programs, and the on-demand, scheduled and removable-drive scans), so that each rule that
// decides about a file is written once. The callers report what it found in their own ways
// (task events, or the real-time detection road); nothing they do decides.
//
// The stages, in order; the first that decides ends the judgement:
//  1. Names. The product's folders (the data folder and the program folders), the path
//     exclusions and the restore pins hold for a file only where the name it was opened or
//     found under, looked up in the service's own mount namespace without following a link,
//     reaches that very file (platform::NameReachesFile). A name another namespace shows,
//     or no name, matches no rule and the file is judged on its content. A restore pin holds
//     only for its path holding its content (size, and the MD5 read from the descriptor).
//     A name not known yet is read only where a rule may name the file: not for a file on
//     a mount of this namespace that no rule's path relates to.
//  2. What is not scanned: a file over the size limit (real-time and process images), a file
//     of a type the settings leave out (real-time opens and closes, on-demand scans).
//  3. The scan cache, for real-time opens and process images only: a close scan and every
//     on-demand scan scan anyway. A clean or trusted record answers only while nobody but
//     root can write the file and nobody has it open for writing or mapped writable.
//  4. The engine, reading the descriptor, with the caller's flags (real-time: known threats
//     and the suspicious-file heuristics; process images: known threats; on demand: as the
//     settings ask, archives included). A real-time or process-image scan of a file over
//     64 KiB runs on a thread of the engine's, within the asker's bounds (ScanBounds: stopped
//     at its deadline, what it found by then deciding); a smaller one, and an on-demand scan,
//     on the calling thread.
//  5. Content exclusions: an administrator's row that names a content (MD5 and size)
//     excludes its detections, an archive's members one by one.
//  6. The cloud's verdicts on the content (the hash verdict cache), and whether the file
//     waits for the cloud.
//  7. The record: "being scanned" from before the engine until the verdict; an infected
//     verdict takes the record away at once; a clean or trusted one is kept only when the
//     verdict is the content's own and nobody but root can write the file and nobody holds
//     it open for writing just after the verdict (a writable mapping changes a file without
//     a write event, and stamps cannot tell).
//
// Remembering: an allow reached by a name, an exclusion, a restore pin or the file-type
// setting (which reads the name) is never remembered: no scan-cache record, and a
// real-time answer of "unknown" rather than "clean", so that the file filter keeps no clean
// mark either and the next opener is judged on its own.
//
// Threads: Judge from any thread at once; the options' functions are called on the judging
// thread. WritersOf needs root's CAP_LEASE: never judge with switched file-system ids.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "velnor/judging/file_name.h"
#include "velnor/judging/file_tests.h"
#include "velnor/judging/scan_cache.h"
#include "velnor/seams/service_site.h"

namespace Umbrane {
struct IUmbrane;
}

namespace Velnor::Volumes {
class MountTableWatch;
}

namespace Velnor::Reports {
class TimingLogs;
}

namespace Velnor::Judging {

class ExclusionList;
class HashVerdictCache;

// The scan settings one judgement reads, taken once for it from the settings in force.
struct ScanOptions {
    bool suspiciousScan = true;   // on demand: the heuristics; everywhere: suspicious files go to the cloud
    bool archiveScan = false;     // on demand: archive members are scanned
    int32_t suggestedAction = 0;  // what is done to a detection (SuggestedAction, 2: nothing)
    int32_t cloudScanType = 1;    // 2: clean programs go to the cloud too (on demand)
    int32_t cloudHashLimitMb = 10;
    int64_t maxFileSizeKb = 0;    // real-time's size limit; the cloud's on demand (0: none)
    FileTypeList fileTypes;       // null or empty: every file
};

// Why a file is judged.
enum class Occasion {
    Open,          // real-time: a process opens it
    WrittenClose,  // real-time: a process closed it after writing it
    ProcessImage,  // a running program's image, before the program is ended for it
    OnDemand,      // a task's walk (custom, quick, full, removable-drive, scheduled)
};

// How long a judgement's engine scan runs and is waited for (real time). At `stopAt` the
// scan is stopped (the engine's cancellation): what it found by then decides, and a scan
// that found nothing by then leaves the file not scanned. The wait for its result ends at
// `giveUpAt`, or as soon as a stop is asked of `stop` (looked at every 50 ms at most),
// whatever came by then: the file is then not judged (an error) and the scan is stopped, its
// result going nowhere. FileJudgeOptions::engineWait bounds the wait besides. The defaults
// bound nothing more.
struct ScanBounds {
    using Clock = std::chrono::steady_clock;
    Clock::time_point stopAt = Clock::time_point::max();
    Clock::time_point giveUpAt = Clock::time_point::max();
    std::stop_token stop;
};

// Who asked.
struct Asker {
    Occasion occasion = Occasion::OnDemand;
    uint32_t processId = 0;    // the opener (real-time), the program (process image)
    bool cloudServer = false;  // a cloud server is set: clean contents are looked up too
    // The caller looks for writers itself once it has answered a clean verdict (the file
    // filter's reader, for its clean mark): a record is kept before that look, without one
    // of its own, and confirmed or taken back by it (Judgement::toConfirm).
    bool looksForWritersAfter = false;
    // The engine scan's bounds (real-time opens and closes).
    ScanBounds bounds{};
};

// The file to judge, opened by the caller.
struct JudgedFile {
    int fd = -1;              // read-only descriptor of a regular file, borrowed for the call
    struct statx status {};   // its status: type, mode, owner, inode, size, times and mount
    int64_t statusTakenAt = 0;  // FILETIME read just before that status call
    // The name it was opened or found under, or how to read it: read only by what needs it
    // (a rule that may name the file, the file-type setting, the timing log, a report).
    FileName name;
};

enum class FileVerdict {
    Clean,
    Infected,
    Suspicious,
    Trusted,
    NotScanned,  // left unscanned by a rule, or the engine could not read it
    Error,       // no engine, or no answer from it
    Excluded,    // a name rule or an exclusion let it be
};

// What decided, where it was not the engine alone.
enum class DecidedBy {
    Engine,
    ProductFolder,
    PathExclusion,
    RestorePin,
    ContentExclusion,
    FileType,
    SizeLimit,
    ScanCache,
    BeingScanned,  // another scan has it, and its verdict did not come within the wait
};

// An infected archive member: the names from the archive down to it, its threat, MD5, size.
struct InnerDetection {
    std::u16string displayName;
    std::u16string threatName;
    std::u16string md5;
    int64_t size = 0;
};

// A file whose verdict waits for the cloud, held (when its record could be kept at all) so
// that the answer is recorded for the very file scanned, under the same writer rule.
class AwaitedFile {
  public:
    AwaitedFile(ScanCache* cache, std::optional<FileState> state, platform::UniqueFd held,
                int32_t databaseVersion);
    // The cloud answered: Clean is kept while nobody else can write the file; any other
    // code takes the record away.
    void Settle(VerdictFiles::CachedVerdictCode code);

  private:
    ScanCache* cache_;
    std::optional<FileState> state_;
    platform::UniqueFd held_;
    int32_t databaseVersion_;
};

// A clean or trusted record kept before its writer look, which the caller makes after
// answering (Asker::looksForWritersAfter).
struct RecordToConfirm {
    ScanCache* cache = nullptr;
    FileState state;
    // `unwritten`: what the caller's look found, nothing where it made none: the file's
    // descriptor `fd` (-1: none left) is looked at here instead. The record stays only
    // where nobody else had the file open for writing.
    void Confirm(std::optional<bool> unwritten, int fd) const;
};

struct Judgement {
    FileVerdict verdict = FileVerdict::NotScanned;
    DecidedBy decidedBy = DecidedBy::Engine;
    // The verdict is the content's own (the engine's, the cloud's or a record of them), so
    // that it may outlive this judgement: the file filter may keep a clean one under its own
    // writer rule. Never for a name rule, an exclusion, a pin or the file-type setting.
    bool mayRemember = false;
    bool recorded = false;  // a clean or trusted record was kept in the scan cache
    std::u16string threatName;
    bool cloudNamed = false;  // infected by the cloud's verdict: its name is in the database
    std::u16string md5;       // the content's, where a stage took it
    int64_t size = 0;         // bytes, as the descriptor's status gave them
    int32_t engineStatus = 0;
    std::vector<InnerDetection> inner;  // archive members that are infected
    bool cloudWait = false;             // suspicious, and to be checked by the cloud
    std::shared_ptr<AwaitedFile> awaited;  // with cloudWait
    std::optional<RecordToConfirm> toConfirm;  // with recorded, for Asker::looksForWritersAfter
};

struct FileJudgeOptions {
    // The current engine, kept alive while held; null when none is loaded.
    std::function<std::shared_ptr<Umbrane::IUmbrane>()> engine;
    // The signature-set version of the records (0 when empty).
    std::function<int32_t()> databaseVersion;
    // The settings in force (the defaults when empty).
    std::function<ScanOptions()> scanOptions;
    // The program folders, besides the site's data folder.
    std::vector<std::u16string> productFolders;
    std::shared_ptr<const ExclusionList> exclusions;  // null: nothing excluded
    ScanCache* scanCache = nullptr;                   // null: no records
    HashVerdictCache* hashVerdicts = nullptr;         // null: no cloud verdicts
    std::shared_ptr<const Reports::TimingLogs> timing;  // real-time scans timed when set
    // The process's watch of its mount table, which tells the names stage when to read the
    // table again; null: a watch of the judge's own.
    std::shared_ptr<const Velnor::Volumes::MountTableWatch> mountTable;
    // The file types that decide which contents may go to the cloud; null: a table of the
    // judge's own.
    std::shared_ptr<const Umbrane::FileTypeTable> fileTypes;
    // How long a real-time open waits for the verdict of a file another scan has.
    std::chrono::milliseconds beingScannedWait{1000};
    // The longest a real-time or process-image scan waits for the engine, whatever its
    // bounds (Asker::bounds) allow.
    std::chrono::milliseconds engineWait{std::chrono::minutes(5)};
};

class FileJudge {
  public:
    // The site is copied; the caches and the exclusions outlive the judge.
    FileJudge(const Seams::ServiceSite& site, FileJudgeOptions options);
    ~FileJudge();
    FileJudge(const FileJudge&) = delete;
    FileJudge& operator=(const FileJudge&) = delete;

    // The settings in force now, for one judgement and its report.
    ScanOptions Options() const;
    // Judges the file for the asker under `options`.
    Judgement Judge(const JudgedFile& file, const Asker& asker, const ScanOptions& options) const;
    // Whether the folder `entry` of the folder open as `at` is one of the product's folders
    // (its install folders, its data folder), by identity: the folder it opens (as a walk
    // opens one: no link followed but where a trailing "/" asks for it) is that very folder,
    // however the path spells it. A folder named from outside (`at` AT_FDCWD) is also one
    // where it lies anywhere below one of them. A walk enters no such folder. `name` is
    // the folder's path as the caller names it, for the caller's reports.
    bool ProductFolder(int at, const char* entry, const std::u16string& name) const;
    // Whether a file whose verdict is known to be clean may keep a record: nobody but root can
    // write it (owner and mode of `status`) and nobody has it open for writing now.
    static bool NobodyElseWrites(int fd, const struct statx& status);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Velnor::Judging
