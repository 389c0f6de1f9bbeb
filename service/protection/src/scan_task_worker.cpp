#include "velnor/protection/scan_task_worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "kestrin/guid.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/variant.h"
#include "platform/folder_listing.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/user_files.h"
#include "umbrane/file_scan_listener.h"
#include "umbrane/scanning.h"
#include "velnor/cloud/cloud_check.h"
#include "velnor/protection/exclusions.h"
#include "velnor/protection/file_tests.h"
#include "velnor/protection/pending_cloud_checks.h"
#include "velnor/protection/scan_cache.h"
#include "velnor/protection/threat_actions.h"
#include "velnor/protection/verdict_caches.h"
#include "cache_table.h"
#include "cloud_verdicts.h"
#include "file_open.h"
#include "detection_log.h"
#include "detection_row.h"
#include "engine_results.h"
#include "scan_turns.h"

namespace Velnor::Protection {

namespace {

using platform::com::ComPtr;
using Clock = std::chrono::steady_clock;

constexpr auto kEventInterval = std::chrono::milliseconds(100);
constexpr auto kSettingsInterval = std::chrono::seconds(1);
constexpr int32_t kMaxProgress = 10000;
constexpr size_t kCloudBatchSize = 5;
constexpr int32_t kEngineWaitMs = 300000;

// The code with which one file result is reported.
enum FileResultCode : int32_t {
    kResultNothing = 0,
    kResultClean = 1,
    kResultInfected = 2,
    kResultSuspicious = 3,
    kResultError = 4,
    kResultWhitelisted = 5,
};


// ---- File-system identity ---------------------------------------------------------------

// Whose rights a task's opens are made with: none (the service's own) for root's and the
// service's own tasks; for any other owner, an administrator too, the owner's user, group
// and supplementary groups, so that a scan reads only what its owner could read, whatever
// it names or gathers (a quick, full or scheduled scan included).
struct OwnerIdentity {
    bool privileged = true;
    platform::UserIdentity user;
};

OwnerIdentity IdentityOf(const ScanTask& task) {
    OwnerIdentity identity;
    if (task.Owner == 0) return identity;
    identity.privileged = false;
    identity.user = task.OwnerGid == static_cast<gid_t>(-1)
                        ? platform::IdentityOfUid(task.Owner)
                        : platform::IdentityOfUser(task.Owner, task.OwnerGid);
    return identity;
}

// Switches the calling thread's file-system ids and groups to the owner's for its life
// (nothing for a privileged owner).
class AsOwner {
  public:
    explicit AsOwner(const OwnerIdentity& identity) {
        if (!identity.privileged) ids_.emplace(identity.user);
    }
    // False when the switch failed: then nothing may be opened for the owner.
    bool Ok() const { return !ids_ || ids_->Ok(); }

  private:
    std::optional<platform::UserIds> ids_;
};

// An open descriptor, closed at the end of its scope.
using Fd = platform::UniqueFd;

constexpr int kFileOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// ---- The engine's listener ------------------------------------------------------------

using ResultListener = DetachableResult;

// An infected archive member: the names from the archive down to it, its threat, its MD5
// and size.
struct InnerDetection {
    std::u16string displayName;
    std::u16string threatName;
    std::u16string md5;
    int64_t size = 0;
};

std::u16string Join(const std::vector<std::u16string>& names) {
    std::u16string joined;
    for (const std::u16string& name : names) {
        if (!joined.empty()) joined += u" -> ";
        joined += name;
    }
    return joined;
}

std::u16string ThreatNameOf(Umbrane::IFileScanResult& result) {
    Umbrane::IMalwareSignature* signature = nullptr;
    if (FAILED(result.GetSignature(&signature)) || signature == nullptr) return {};
    auto owned = ComPtr<Umbrane::IMalwareSignature>::Attach(signature);
    BSTR name = nullptr;
    if (FAILED(owned->GetName(&name))) return u"ERROR";
    return TakeText(name);
}


// The infected leaves of a result tree. The outermost name is the file's real path (the
// engine names it by the descriptor it read).
void CollectInner(std::vector<std::u16string> names, Umbrane::IFileScanResult& result,
                  const std::u16string* outerName, std::vector<InnerDetection>& out) {
    if (outerName != nullptr) {
        names.push_back(*outerName);
    } else {
        BSTR target = nullptr;
        if (SUCCEEDED(result.GetTarget(&target))) names.push_back(TakeText(target));
    }
    int32_t hasInner = 0;
    if (SUCCEEDED(result.HasInnerResults(&hasInner)) && hasInner != 0) {
        Umbrane::IFileScanResultCollection* raw = nullptr;
        if (FAILED(result.GetInnerResults(&raw)) || raw == nullptr) return;
        auto members = ComPtr<Umbrane::IFileScanResultCollection>::Attach(raw);
        int32_t count = 0;
        if (FAILED(members->GetCount(&count))) return;
        for (int32_t i = 0; i < count; ++i) {
            VARIANT item;
            VariantInit(&item);
            if (SUCCEEDED(members->GetItem(i, &item)) && item.vt == VT_UNKNOWN &&
                item.punkVal != nullptr) {
                Umbrane::IFileScanResult* member = nullptr;
                if (SUCCEEDED(item.punkVal->QueryInterface(Umbrane::IFileScanResult::kIid,
                                                           reinterpret_cast<void**>(&member)))) {
                    auto owned = ComPtr<Umbrane::IFileScanResult>::Attach(member);
                    CollectInner(names, *owned, nullptr, out);
                }
            }
            VariantClear(&item);
        }
        return;
    }
    int32_t level = 0;
    if (SUCCEEDED(result.GetLevel(&level)) && level == 2) {
        std::u16string threat = ThreatNameOf(result);
        uint64_t size = 0;
        if (FAILED(result.GetSize(&size))) size = 0;
        out.push_back({Join(names), threat.empty() ? u"ERROR" : threat, Md5Of(result),
                       static_cast<int64_t>(size)});
    }
}

// ---- The worker ---------------------------------------------------------------------

// What the worker knows of one file's scan.
struct ScanFileResult {
    bool infected = false;
    bool cloudCandidate = false;
    std::u16string hash;
    int32_t innerDetections = 0;
    bool excluded = false;  // the path is excluded: the engine was not asked
    bool setAside = false;
    bool handled = false;
    // The scanned file's state (from its descriptor) when the scan cache keeps its record.
    std::optional<FileState> state;
};

// The file on disk a detection was acted on and what was done to it.
struct Detection {
    std::u16string file;
    ActionTaken action = ActionTaken::None;
    std::u16string quarantineId;  // set only when the file was quarantined
};

// The scan settings of the service, read at most once a second.
struct ScanSettings {
    uint32_t flags = Umbrane::ScanFlags::kKnownThreatRules;
    int32_t suggestedAction = 0;
    // The cloud's: which contents are hashed for it, and whether clean programs go too.
    SizeLimits limits;
    int32_t cloudScanType = 1;
};

// One running task: the worker's copy with its counters. The walk runs on one worker
// thread; the cloud checks' verdicts (the sample upload's on its own thread) settle files
// of the task too, so the counters and the event clock are atomic.
struct TaskRun {
    ScanTask task;
    OwnerIdentity owner;
    std::atomic<int64_t> scanned{0};
    std::atomic<int64_t> infected{0};
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> pendingCloudFiles{0};
    std::atomic<Clock::rep> lastEventTicks{0};
    // Whichever of the walk and the cloud verdicts finishes last ends the task: the walk
    // sets walkOver and ends it when no file waits; a verdict that leaves no file waiting
    // ends it when the walk is over. Both decide under endLock.
    std::mutex endLock;
    bool walkOver = false;
    bool cloudScanning = false;
    // A cloud server is set (read once per task): clean contents are looked up in the
    // hash verdicts too.
    bool cloudServer = false;
    std::vector<PendingFile> batch;
    bool stopped = false;
    int64_t skipped = 0;  // paths the owner could not read, or of a kind no scan opens
    // A file the task names itself is being scanned: its results are reported whatever the
    // interval, for whoever named it waits for its line.
    std::atomic<bool> named{false};

    int64_t Progress() const {
        const int64_t all = total;
        if (all <= 0) return 0;
        return std::clamp<int64_t>(done * kMaxProgress / all, 0, kMaxProgress);
    }
    int64_t Id() const { return static_cast<int64_t>(task.TaskId); }
    // Full and removable-drive scans count progress in KB of the files scanned.
    bool CountsKb() const {
        return task.ScanType == ScanTypeFull || task.ScanType == ScanTypeRemovableDrives;
    }
    Clock::time_point LastEvent() const {
        return Clock::time_point(Clock::duration(lastEventTicks.load()));
    }
    void SetLastEvent(Clock::time_point at) { lastEventTicks = at.time_since_epoch().count(); }
};

class ScanTaskWorker final : public ScanWorker, private Velnor::Cloud::CloudHost {
  public:
    ScanTaskWorker(const ServiceSite& site, ScanReports& reports, ScanWorkerOptions options)
        : site_(site),
          reports_(reports),
          options_(std::move(options)),
          turns_(std::max(1u, options_.threads / 4), std::max(1u, options_.threads)) {
        for (unsigned i = 0; i < std::max(1u, options_.threads); ++i) StartTaker();
        uploader_ = std::thread([this] { UploadLoop(); });
    }
    ~ScanTaskWorker() override {
        // Paused tasks go on to their end, and so do the queued ones, at once.
        reports_.ReleaseWaits();
        turns_.Stop();
        {
            std::lock_guard hold(poolLock_);
            poolStopping_ = true;  // the pool's threads are all there now
        }
        for (std::thread& thread : threads_) thread.join();
        {
            std::lock_guard hold(uploadLock_);
            stopping_ = true;
        }
        uploadWake_.notify_all();
        uploader_.join();
    }

    void Submit(const ScanTask& task) override { turns_.Push(task.Owner, task); }

    bool CloudChecksPending(uint64_t taskId) const override {
        std::lock_guard hold(runsLock_);
        auto found = runs_.find(taskId);
        return found != runs_.end() && found->second->pendingCloudFiles > 0;
    }

  private:
    // ---- The pool: a thread per place, and one more for each parked task ----

    void StartTaker() {
        std::lock_guard hold(poolLock_);
        StartTakerLocked();
    }
    void StartTakerLocked() {
        if (poolStopping_) return;
        // Threads that left the pool are joined here rather than kept.
        for (const std::thread::id id : left_) {
            auto found = std::find_if(threads_.begin(), threads_.end(),
                                      [id](const std::thread& t) { return t.get_id() == id; });
            if (found != threads_.end()) {
                found->join();
                threads_.erase(found);
            }
        }
        left_.clear();
        ++takers_;
        threads_.emplace_back([this] { TakeTurns(); });
    }

    // True when the calling thread, its task done, is one more than the pool needs now that
    // a parked task has gone on: it leaves.
    bool Leaves() {
        std::lock_guard hold(poolLock_);
        if (takers_ - parked_ <= std::max(1u, options_.threads)) return false;
        --takers_;
        left_.push_back(std::this_thread::get_id());
        return true;
    }

    // A paused task gives its place up; a thread takes its part in the pool meanwhile.
    void Park(uid_t owner) {
        turns_.Park(owner);
        std::lock_guard hold(poolLock_);
        ++parked_;
        if (takers_ - parked_ < std::max(1u, options_.threads)) StartTakerLocked();
    }
    void Unpark(uid_t owner) {
        turns_.Resume(owner);
        std::lock_guard hold(poolLock_);
        --parked_;
    }

    void TakeTurns() {
        while (std::optional<std::pair<uid_t, ScanTask>> next = turns_.Take()) {
            try {
                Process(next->second);
            } catch (...) {
            }
            turns_.Done(next->first);
            if (Leaves()) return;
        }
    }

    void Process(ScanTask& task) {
        auto shared = std::make_shared<TaskRun>();
        TaskRun& run = *shared;
        run.task = task;
        {
            std::lock_guard hold(runsLock_);
            runs_[task.TaskId] = shared;
        }
        run.SetLastEvent(Clock::now());
        try {
            run.owner = IdentityOf(task);
            ScanSettingsNow(true);
            Begin(run);
            run.cloudScanning = site_.database.GetSuspiciousScanEnabled();
            try {
                run.cloudServer = options_.hashVerdicts != nullptr && CloudOn();
            } catch (const std::exception& error) {
                Log(run, std::string("cloud settings not read: ") + error.what());
            }
            Walk(run);
        } catch (const std::exception& error) {
            Log(run, std::string("ended by an error: ") + error.what());
        } catch (...) {
            Log(run, "ended by an unknown error");
        }
        try {
            if (!run.batch.empty()) SendBatch(run);
        } catch (const std::exception& error) {
            Log(run, std::string("cloud batch failed: ") + error.what());
        }
        if (run.skipped > 0) {
            Log(run, std::to_string(run.skipped) +
                         " paths skipped: not readable by the requesting user, links or "
                         "special files");
        }
        Finish(run);
    }

    void Log(const TaskRun& run, const std::string& what) const {
        if (site_.log) site_.log("Scan task " + std::to_string(run.task.TaskId) + " " + what);
    }

    // ---- Begin and end ----

    void Begin(TaskRun& run) {
        ScanLog log;
        log.Id = Kestrin::Guid::NewGuidString();
        log.TaskId = run.Id();
        log.StartDate = static_cast<int64_t>(std::time(nullptr));
        log.ScanType = run.task.ScanType;
        log.TaskName = run.task.TaskName;
        site_.database.StoreScanLog(log);
        ServiceScanTaskBeginArgument begin;
        begin.TaskId = run.Id();
        begin.Type = run.task.ScanType;
        begin.MaxProgress = kMaxProgress;
        begin.TaskName = run.task.TaskName;
        reports_.TaskBegin(begin);
    }

    // The walk is over: the task ends now unless files still wait for the cloud, whose
    // last verdict then ends it. Whoever takes the task out of the registry ends it, so a
    // task that a stop request ended is not ended again.
    void Finish(TaskRun& run) {
        bool endNow = false;
        {
            std::lock_guard hold(run.endLock);
            run.walkOver = true;
            endNow = run.pendingCloudFiles <= 0;
        }
        if (endNow) End(run);
    }

    void End(TaskRun& run) {
        {
            std::lock_guard hold(runsLock_);
            runs_.erase(run.task.TaskId);
        }
        if (!reports_.TakeRunningTask(run.task.TaskId)) return;
        ServiceScanTaskEndArgument end;
        end.TaskId = run.Id();
        end.Type = run.task.ScanType;
        end.MaxProgress = kMaxProgress;
        end.ScannedObjectCount = run.scanned;
        end.InfectedObjectCount = run.infected;
        try {
            reports_.TaskEnd(run.task, end);
        } catch (const std::exception& error) {
            Log(run, std::string("end not recorded: ") + error.what());
        }
        ForgetCloudStates(run.task.TaskId);
    }

    bool GoOn(TaskRun& run) {
        if (run.stopped) return false;
        const uid_t owner = run.task.Owner;
        const PauseHook parking = [this, owner](bool paused) {
            if (paused) {
                Park(owner);
            } else {
                Unpark(owner);
            }
        };
        if (!reports_.WaitWhilePaused(run.task.TaskId, parking)) run.stopped = true;
        return !run.stopped;
    }

    // ---- Walks ----

    void Walk(TaskRun& run) {
        switch (run.task.ScanType) {
            case ScanTypeCustom:
                ScanList(run, ExpandCustomPaths(run), false);
                break;
            case ScanTypeQuick: {
                std::vector<ListedPath> images;
                // A user's quick scan looks at the user's own processes alone.
                const std::optional<uid_t> of =
                    run.owner.privileged ? std::nullopt : std::optional<uid_t>(run.task.Owner);
                for (std::u16string& image : CollectProcessImages(of)) {
                    images.push_back({std::move(image), DT_UNKNOWN});
                }
                ScanList(run, images, true);
                break;
            }
            case ScanTypeRemovableDrives:
                ScanVolumes(run, run.task.Paths);
                break;
            case ScanTypeFull: {
                std::vector<std::u16string> roots;
                for (const LogicalDriveInfo& volume : EnumerateLocalVolumes()) {
                    if (volume.State == 1) roots.push_back(volume.RootPath);
                }
                ScanVolumes(run, roots);
                break;
            }
            default:
                break;
        }
    }

    // A folder named by a custom scan stands for its immediate entries, in listed order;
    // a file or a missing path for itself.
    // A path to scan, with its type as its folder's listing gave it (DT_UNKNOWN: not known).
    struct ListedPath {
        std::u16string path;
        unsigned char type;
    };

    std::vector<ListedPath> ExpandCustomPaths(TaskRun& run) {
        std::vector<ListedPath> list;
        for (const std::u16string& path : run.task.Paths) {
            const std::string native = platform::ToUtf8(path);
            AsOwner as(run.owner);
            struct stat info {};
            if (!as.Ok() || ::lstat(native.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                list.push_back({path, DT_UNKNOWN});
                continue;
            }
            Fd folder(::open(native.c_str(), kFolderOpen));
            if (folder.Get() < 0) {
                Skip(run, native, true);
                continue;
            }
            platform::FolderListing listing(std::move(folder));
            const std::string prefix = native.ends_with('/') ? native : native + "/";
            for (platform::FolderListing::Entry entry; listing.Next(entry);) {
                list.push_back({platform::FromUtf8(prefix + std::string(entry.name)), entry.type});
            }
        }
        return list;
    }

    // Custom and quick scans: progress counts the listed paths.
    void ScanList(TaskRun& run, const std::vector<ListedPath>& paths, bool processImages) {
        run.total = static_cast<int64_t>(paths.size());
        if (!GoOn(run)) return;
        for (const auto& [path, type] : paths) {
            if (!GoOn(run)) break;
            const std::string native = platform::ToUtf8(path);
            // A file the listing named is not asked again: its open (which follows no link)
            // and the status of that descriptor tell the rest.
            bool folder = type == DT_DIR;
            if (type == DT_UNKNOWN) {
                AsOwner as(run.owner);
                struct stat info {};
                folder = as.Ok() && ::lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            if (folder) {
                WalkTree(run, native, false, false);
                ++run.done;
            } else if (type != DT_REG && type != DT_UNKNOWN) {
                // A link, pipe, socket or device the listing named: its open would follow no
                // link and its status would name no regular file, so it is skipped unopened.
                if (!IsProductPath(path)) {
                    Skip(run, native, false);
                    ++run.done;
                }
            } else if (!IsProductPath(path)) {
                // The kernel's own names of unlinked images are links that must be followed.
                const bool follow =
                    processImages && native.starts_with("/proc/") && native.find("/map_files/") !=
                                                                         std::string::npos;
                run.named = run.task.ScanType == ScanTypeCustom &&
                            std::find(run.task.Paths.begin(), run.task.Paths.end(), path) !=
                                run.task.Paths.end();
                ScanPath(run, native, follow, false);
                run.named = false;
                ++run.done;
            }
        }
    }

    // Removable-drive and full scans: progress counts used KB, each root stays on its
    // device.
    void ScanVolumes(TaskRun& run, const std::vector<std::u16string>& roots) {
        for (const std::u16string& root : roots) {
            struct statvfs space {};
            if (::statvfs(platform::ToUtf8(root).c_str(), &space) == 0) {
                run.total += static_cast<int64_t>((space.f_blocks - space.f_bfree) *
                                                  space.f_frsize / 1024);
            }
        }
        if (!GoOn(run) || roots.empty()) return;
        for (const std::u16string& root : roots) {
            if (!GoOn(run)) break;
            WalkTree(run, platform::ToUtf8(root), true, true);
        }
    }

    // A file named by the task (not found in a walk).
    void ScanPath(TaskRun& run, const std::string& native, bool follow, bool countKb) {
        int fd = -1;
        int error = EACCES;
        {
            AsOwner as(run.owner);
            if (as.Ok()) {
                fd = ::open(native.c_str(), follow ? (kFileOpen & ~O_NOFOLLOW) : kFileOpen);
                error = errno;
            }
        }
        if (fd < 0) {
            // A path that is not there was not scanned either: not counted as scanned. A
            // link (which no open follows) is passed by.
            Skip(run, native, error != ELOOP);
            return;
        }
        ScanOpened(run, Fd(fd), native, countKb);
    }

    void WalkTree(TaskRun& run, const std::string& root, bool stayOnDevice, bool countKb) {
        // Each level's listing reads the descriptor its folder was opened and checked with.
        struct Level {
            platform::FolderListing listing;
            std::string path;
        };
        std::vector<Level> stack;
        dev_t device = 0;
        {
            AsOwner as(run.owner);
            Fd top(as.Ok() ? ::open(root.c_str(), kFolderOpen) : -1);
            struct stat info {};
            if (top.Get() < 0 || ::fstat(top.Get(), &info) != 0) {
                Skip(run, root, true);
                return;
            }
            device = info.st_dev;
            stack.push_back({platform::FolderListing(std::move(top)),
                             root.ends_with('/') ? root : root + "/"});
        }
        platform::FolderListing::Entry entry;
        while (!stack.empty()) {
            if (!GoOn(run)) return;
            Level& level = stack.back();
            if (!level.listing.Next(entry)) {
                stack.pop_back();
                continue;
            }
            // The name ends with a NUL in the listing's buffer, as the kernel wrote it.
            const char* name = entry.name.data();
            const int folderFd = level.listing.Descriptor();
            unsigned char type = entry.type;
            if (type == DT_UNKNOWN) {
                AsOwner as(run.owner);
                struct stat info {};
                if (!as.Ok() || ::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    Skip(run, level.path + std::string(entry.name), true);
                    continue;
                }
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
            }
            std::string path = level.path + std::string(entry.name);
            if (type == DT_DIR) {
                if (IsProductPath(platform::FromUtf8(path))) continue;
                AsOwner as(run.owner);
                Fd child(as.Ok() ? ::openat(folderFd, name, kFolderOpen) : -1);
                struct stat info {};
                if (child.Get() < 0 || ::fstat(child.Get(), &info) != 0) {
                    Skip(run, path, true);
                    continue;
                }
                // Other file systems mounted inside a volume are volumes of their own.
                if (stayOnDevice && info.st_dev != device) continue;
                stack.push_back({platform::FolderListing(std::move(child)),
                                 path + "/"});
                continue;
            }
            if (type != DT_REG) {
                // Links are not followed; FIFOs, sockets and devices are no files to scan.
                continue;
            }
            if (IsProductPath(platform::FromUtf8(path))) continue;
            int fd = -1;
            int error = EACCES;
            {
                AsOwner as(run.owner);
                if (as.Ok()) {
                    fd = ::openat(folderFd, name, kFileOpen);
                    error = errno;
                }
            }
            if (fd < 0) {
                Skip(run, path, error != ELOOP);
                continue;
            }
            ScanOpened(run, Fd(fd), path, countKb);
        }
    }

    // Scans an opened file when it is a regular file, and counts it.
    void ScanOpened(TaskRun& run, Fd fd, const std::string& native, bool countKb) {
        // The one status call of the file: it tells the type and size here, and keys the
        // scan cache's record.
        Opened opened{fd.Get(), {}, SystemFileTime()};
        if (!StatDescriptor(fd.Get(), opened.status) || !S_ISREG(opened.status.stx_mode)) {
            Skip(run, native, false);
            return;
        }
        const std::u16string path = platform::FromUtf8(native);
        const int64_t progress = run.Progress();
        const int64_t size = static_cast<int64_t>(opened.status.stx_size);
        if (const FileTypeList types = options_.fileTypes ? options_.fileTypes() : nullptr;
            types && !IsTypeToScan(*types, path, fd.Get())) {
            // A type the settings leave out: neither scanned nor counted, only walked past.
            if (countKb) run.done += size / 1024;
            return;
        }
        ScanFileResult result = ScanFile(run, opened, path, size, progress);
        // The first rule that matches counts the file.
        if (result.setAside || !result.cloudCandidate || !run.cloudScanning) {
            ++run.scanned;
            if (result.infected) {
                ++run.infected;
            } else if (result.innerDetections > 0) {
                run.infected += result.innerDetections;
            }
            if (countKb) run.done += size / 1024;
            return;
        }
        // Counted once here, when the file starts waiting; each waiting path is settled
        // (and uncounted) once, when a verdict or a failure takes it out of the table.
        ++run.pendingCloudFiles;
        RememberCloudState(path, run.task.TaskId, result.state);
        const PendingFile record = pending_.Add(run.task.TaskId, result.hash, path, size);
        PendingCloudChecks::TakeInto(run.batch, record);
        if (run.batch.size() >= kCloudBatchSize) SendBatch(run);
    }

    // ---- One file ----

    // The settings as last read, read again when a second has passed; fresh: read now (a
    // task starts with the settings in force when it begins).
    ScanSettings ScanSettingsNow(bool fresh = false) {
        std::lock_guard hold(settingsLock_);
        const auto now = Clock::now();
        if (fresh || !settingsRead_ || now - settingsTime_ >= kSettingsInterval) {
            ScanSettings settings;
            settings.flags = Umbrane::ScanFlags::kKnownThreatRules;
            if (site_.database.GetSuspiciousScanEnabled()) {
                settings.flags |= Umbrane::ScanFlags::kSuspiciousFileHeuristics;
            }
            if (site_.database.GetArchiveScanEnabled()) settings.flags |= Umbrane::ScanFlags::kArchives;
            settings.suggestedAction = site_.database.GetSuggestedAction();
            const Velnor::Cloud::CloudSettings cloud = Settings();
            settings.limits.cloudHashLimitMb = cloud.hashLimitMb;
            settings.cloudScanType = cloud.scanType;
            settings_ = settings;
            settingsTime_ = now;
            settingsRead_ = true;
        }
        ScanSettings settings = settings_;
        settings.limits.maxFileSizeKb = options_.maxFileSizeKb ? options_.maxFileSizeKb() : 0;
        return settings;
    }

    bool Due(const TaskRun& run, Clock::time_point now) const {
        return run.named.load() || now - run.LastEvent() >= kEventInterval;
    }

    // A path the task did not scan: counted. In a custom task it is also reported at once,
    // as a file that ended unscanned, when that is a failure (its owner may not read it, it
    // went missing) or the task names the path itself, so that whoever named it learns that
    // nothing was judged; a link or special file met in a folder is passed by, as a walk
    // passes it, and is no failure.
    void Skip(TaskRun& run, const std::string& native, bool failure) {
        ++run.skipped;
        if (run.task.ScanType != ScanTypeCustom || !(failure || run.named)) return;
        Report(run, run.Progress(), kResultError, platform::FromUtf8(native), {}, run.scanned,
               run.infected, {}, 0, 0, ScanSettingsNow());
    }

    // A file open for the scan, with its status as taken once.
    struct Opened {
        int fd;
        struct statx status;
        int64_t statusTakenAt;  // FILETIME just before the status call
    };

    // The engine's result for the file open on fd (null: none). The engine reads that very
    // descriptor where it takes one, else the file named through /proc; either way on this
    // thread, as a task's wait runs its work on the waiting thread.
    static ComPtr<Umbrane::IFileScanResult> ScanByEngine(Umbrane::IUmbrane& engine, int fd,
                                                         uint64_t size,
                                                         const std::u16string& path,
                                                         const std::u16string& byDescriptor,
                                                         int32_t flags) {
        void* opened = nullptr;
        if (SUCCEEDED(engine.QueryInterface(Umbrane::IUmbrane2::kIid, &opened)) &&
            opened != nullptr) {
            const auto direct =
                ComPtr<Umbrane::IUmbrane2>::Attach(static_cast<Umbrane::IUmbrane2*>(opened));
            Umbrane::IFileScanResult* raw = nullptr;
            if (FAILED(direct->ScanOpenFile(fd, size, platform::com::MakeBstr(path).get(), flags,
                                            &raw))) {
                return {};
            }
            return ComPtr<Umbrane::IFileScanResult>::Attach(raw);
        }
        auto* listener = new ResultListener();
        Umbrane::ITask* rawTask = nullptr;
        ComPtr<Umbrane::IFileScanResult> scanned;
        bool finished = false;
        if (SUCCEEDED(engine.ScanFileAsync(platform::com::MakeBstr(byDescriptor).get(), flags,
                                           listener, &rawTask)) &&
            rawTask != nullptr) {
            auto task = ComPtr<Umbrane::ITask>::Attach(rawTask);
            finished = task->Wait(kEngineWaitMs) == S_OK;
            scanned = listener->Detach();
        } else {
            scanned = listener->Detach();
            finished = true;
        }
        // After a time-out the engine may still call the listener: it then stays alive,
        // detached.
        if (finished) listener->Release();
        return scanned;
    }

    ScanFileResult ScanFile(TaskRun& run, const Opened& file, const std::u16string& path,
                            int64_t size, int64_t progress) {
        const int fd = file.fd;
        ScanFileResult result;
        reports_.UpdateProgress(run.task.TaskId, path,
                                {run.infected, run.scanned, progress, kMaxProgress});
        if (options_.exclusions && options_.exclusions->ExcludesPath(path)) {
            // Counted as scanned and reported clean; the engine is not asked.
            result.excluded = true;
            const auto at = Clock::now();
            if (Due(run, at)) {
                Report(run, progress, kResultClean, path, {}, run.scanned, run.infected, {}, 0,
                       size, ScanSettingsNow());
                run.SetLastEvent(at);
            }
            return result;
        }
        const auto now = Clock::now();
        if (Due(run, now)) {
            ServiceFileBeginEventArgument begin;
            begin.TaskId = run.Id();
            begin.Type = run.task.ScanType;
            begin.Progress = progress;
            begin.Path = path;
            begin.MaxProgress = kMaxProgress;
            reports_.FileBegin(begin);
            run.SetLastEvent(now);
        }
        const ScanSettings settings = ScanSettingsNow();
        std::shared_ptr<Umbrane::IUmbrane> engine = options_.engine ? options_.engine() : nullptr;
        if (!engine) {
            // No engine loaded: the file counts as scanned without a verdict.
            const auto at = Clock::now();
            if (Due(run, at)) {
                Report(run, progress, kResultError, path, {}, run.scanned, run.infected, {}, 0,
                       size, settings);
                run.SetLastEvent(at);
            }
            return result;
        }
        // "Being scanned" until the verdict is known, for the file as the descriptor shows it.
        result.state = SnapshotOf(file);
        RecordVerdict(result.state, CachedVerdictCode::BeingScanned);
        // The engine reads the very file that was opened and checked.
        const std::u16string byDescriptor =
            platform::FromUtf8("/proc/self/fd/" + std::to_string(fd));
        const ComPtr<Umbrane::IFileScanResult> scanned = ScanByEngine(
            *engine, fd, static_cast<uint64_t>(size), path, byDescriptor, settings.flags);
        if (!scanned) {
            // No verdict: the mark goes, so that real-time protection scans the file itself.
            RecordVerdict(result.state, CachedVerdictCode::None);
            return result;
        }
        const CachedVerdictCode verdict =
            Interpret(run, *scanned, result, path, fd, byDescriptor, size, progress, settings);
        // A file waiting for the cloud or infected keeps no record.
        RecordVerdict(result.state, result.cloudCandidate || verdict == CachedVerdictCode::Infected
                                        ? CachedVerdictCode::None
                                        : verdict);
        return result;
    }

    // Reports the engine's answer and fills the result; returns the scan-cache record the
    // answer leaves (None: no record). fd is the descriptor the engine judged: a detection
    // is acted on through it.
    CachedVerdictCode Interpret(TaskRun& run, Umbrane::IFileScanResult& r,
                                ScanFileResult& result, const std::u16string& path, int fd,
                                const std::u16string& byDescriptor, int64_t size,
                                int64_t progress, const ScanSettings& settings) {
        result.handled = true;
        CachedVerdictCode cacheCode = CachedVerdictCode::None;
        int32_t code = kResultNothing;
        std::u16string threat;
        int32_t status = 0;
        int64_t infectedCounter = run.infected;
        if (SUCCEEDED(r.GetStatus(&status))) {
            int32_t hasInner = 0;
            if (SUCCEEDED(r.HasInnerResults(&hasInner)) && hasInner != 0) {
                std::vector<InnerDetection> found;
                CollectInner({}, r, &path, found);
                // Contents the user excluded: the holder's (an archive put back from
                // quarantine, wherever it is now) leaves all its members alone, a member's
                // its own detection.
                if (ContentExcluded(r)) found.clear();
                std::erase_if(found, [&](const InnerDetection& member) {
                    return options_.exclusions &&
                           options_.exclusions->ExcludesContent(member.md5, member.size);
                });
                // The file on disk that holds the members is what is acted on, once.
                Detection acted;
                if (!found.empty() && run.task.ScanType != ScanTypeRealTime) {
                    // The holder's own digest, so that a holder rewritten since is left.
                    acted = Act(run, path, found.front().threatName, Md5Of(r), size, settings, fd);
                }
                for (const InnerDetection& member : found) {
                    ++infectedCounter;
                    Report(run, progress, kResultInfected, member.displayName, member.threatName,
                           run.scanned, infectedCounter, member.md5, status, size, settings,
                           &acted);
                    run.SetLastEvent(Clock::now());
                }
                result.innerDetections = static_cast<int32_t>(found.size());
            } else {
                int32_t level = 0;
                if (SUCCEEDED(r.GetLevel(&level)) && level != 0) {
                    // A content the cloud called infected, under the name it gave.
                    auto cloudInfected = [&](const std::u16string& md5) {
                        result.hash = md5;
                        threat = CloudThreatName(md5);
                        code = kResultInfected;
                        result.infected = true;
                        cacheCode = CachedVerdictCode::Infected;
                    };
                    switch (level) {
                        case 1: {
                            code = kResultClean;
                            cacheCode = CachedVerdictCode::Clean;
                            if (run.cloudServer) {
                                const std::u16string md5 =
                                    ContentMd5(r, byDescriptor, size, settings.limits);
                                const CachedVerdictCode known = CloudVerdict(md5);
                                if (known == CachedVerdictCode::Infected) {
                                    cloudInfected(md5);
                                    break;
                                }
                                // The cloud scan type 2 asks about the programs the engine
                                // calls clean too, unless the cloud has judged them already.
                                if (settings.cloudScanType == 2 && run.cloudScanning &&
                                    !md5.empty() &&
                                    (known == CachedVerdictCode::None ||
                                     known == CachedVerdictCode::ScannedNoVerdict) &&
                                    ShouldScanFile(static_cast<uint64_t>(size), byDescriptor,
                                                   settings.limits, Signers())) {
                                    code = kResultSuspicious;
                                    result.cloudCandidate = true;
                                    result.hash = md5;
                                    cacheCode = CachedVerdictCode::None;
                                    break;
                                }
                            }
                            // An archive whose members were not looked at is no clean file.
                            int32_t kind = 0;
                            if ((settings.flags & Umbrane::ScanFlags::kArchives) == 0 &&
                                SUCCEEDED(r.GetFileKind(&kind)) && kind == 4) {
                                cacheCode = CachedVerdictCode::ScannedNoVerdict;
                            }
                            break;
                        }
                        case 2:
                            // A content the user excluded: no report, no action.
                            if (ContentExcluded(r)) break;
                            result.hash = Md5Of(r);
                            threat = ThreatNameOf(r);
                            code = kResultInfected;
                            result.infected = true;
                            cacheCode = CachedVerdictCode::Infected;
                            break;
                        case 3: {
                            if (ContentExcluded(r)) {
                                result.setAside = true;
                                break;
                            }
                            result.hash = ContentMd5(r, byDescriptor, size, settings.limits);
                            switch (CloudVerdict(result.hash)) {
                                case CachedVerdictCode::Clean:
                                    code = kResultClean;
                                    cacheCode = CachedVerdictCode::Clean;
                                    break;
                                case CachedVerdictCode::Infected:
                                    cloudInfected(result.hash);
                                    break;
                                case CachedVerdictCode::Trusted:
                                    code = kResultWhitelisted;
                                    result.setAside = true;
                                    cacheCode = CachedVerdictCode::Trusted;
                                    break;
                                default: {
                                    code = kResultSuspicious;
                                    if (!result.hash.empty() &&
                                        ShouldScanFile(static_cast<uint64_t>(size), byDescriptor,
                                                       settings.limits, Signers())) {
                                        result.cloudCandidate = true;
                                    }
                                    break;
                                }
                            }
                            break;
                        }
                        case 4:
                            code = kResultWhitelisted;
                            result.setAside = true;
                            cacheCode = CachedVerdictCode::Trusted;
                            break;
                        default:
                            code = kResultError;
                            cacheCode = CachedVerdictCode::ScannedNoVerdict;
                            break;
                    }
                }
            }
        }
        const auto now = Clock::now();
        if (code != kResultNothing && (Due(run, now) || code == kResultInfected) &&
            (!run.cloudScanning || !result.cloudCandidate)) {
            const int64_t count = run.scanned + (code == kResultInfected ? 1 : 0);
            if (result.infected) ++infectedCounter;
            Report(run, progress, code, path, threat, count, infectedCounter, result.hash, status,
                   size, settings, nullptr, fd);
            run.SetLastEvent(now);
        }
        return cacheCode;
    }

    // ---- Verdict caches ----

    int32_t DatabaseVersion() const {
        return options_.databaseVersion ? options_.databaseVersion() : 0;
    }

    // The state of the file open on fd when the scan cache keeps records of it.
    std::optional<FileState> SnapshotOf(const Opened& file) {
        if (options_.scanCache == nullptr) return std::nullopt;
        try {
            return options_.scanCache->Snapshot(file.fd, file.status, file.statusTakenAt);
        } catch (const std::exception& error) {
            if (site_.log) site_.log(std::string("The scan cache cannot be used: ") + error.what());
            return std::nullopt;
        }
    }

    // Stores the file's record (None and ScannedNoVerdict remove it).
    void RecordVerdict(const std::optional<FileState>& state, CachedVerdictCode code) {
        if (!state || options_.scanCache == nullptr) return;
        try {
            options_.scanCache->Add(*state, code, DatabaseVersion());
        } catch (const std::exception& error) {
            if (site_.log) site_.log(std::string("The scan cache cannot be used: ") + error.what());
        }
    }

    // Who signed a file, as the current engine verifies it: a program its trusted signer
    // vouches for is not sent to the cloud.
    SignatureCheck Signers() const {
        return EngineSignatureCheck(options_.engine ? options_.engine() : nullptr);
    }

    // The content's MD5: the engine's, else read through the descriptor for a file within
    // the size limits; empty when there is none.
    static std::u16string ContentMd5(Umbrane::IFileScanResult& r,
                                     const std::u16string& byDescriptor, int64_t size,
                                     const SizeLimits& limits) {
        return ContentMd5Of(Md5Of(r), byDescriptor, size, limits);
    }

    // The engine's MD5 and size of a detected content are on the user's exclusion list.
    bool ContentExcluded(Umbrane::IFileScanResult& r) const {
        if (!options_.exclusions) return false;
        uint64_t size = 0;
        if (FAILED(r.GetSize(&size))) return false;
        return options_.exclusions->ExcludesContent(Md5Of(r), static_cast<int64_t>(size));
    }

    CachedVerdictCode CloudVerdict(const std::u16string& md5) {
        return CloudVerdictOf(options_.hashVerdicts, md5, site_.log);
    }
    std::u16string CloudThreatName(const std::u16string& md5) {
        return CloudThreatNameOf(site_.database, md5);
    }

    // The states of the files waiting for the cloud, by path, so that a clean answer is
    // cached for the file as it was scanned (a file changed since, or replaced by a link,
    // gets no record).
    void RememberCloudState(const std::u16string& path, uint64_t taskId,
                            const std::optional<FileState>& state) {
        if (!state) return;
        std::lock_guard hold(statesLock_);
        cloudStates_[path] = {taskId, *state};
    }
    std::optional<FileState> TakeCloudState(const std::u16string& path) {
        std::lock_guard hold(statesLock_);
        auto found = cloudStates_.find(path);
        if (found == cloudStates_.end()) return std::nullopt;
        FileState state = found->second.second;
        cloudStates_.erase(found);
        return state;
    }
    void ForgetCloudStates(uint64_t taskId) {
        std::lock_guard hold(statesLock_);
        std::erase_if(cloudStates_, [taskId](const auto& entry) { return entry.second.first == taskId; });
    }

    // Acts on the file on disk that holds a detection, by the suggested action; says what
    // was done (a quarantine Id only for a file that was quarantined). judged: the
    // descriptor the engine read, when the file is still open (-1: none).
    Detection Act(const TaskRun& run, const std::u16string& file, const std::u16string& reason,
                  const std::u16string& md5, int64_t size, const ScanSettings& settings,
                  int judged = -1) {
        Detection acted;
        acted.file = file;
        if (options_.threatActions == nullptr) return acted;
        DetectedFile detected;
        detected.taskId = run.task.TaskId;
        if (settings.suggestedAction == static_cast<int32_t>(SuggestedAction::Quarantine)) {
            detected.id = Kestrin::Guid::NewGuidString();
        }
        detected.size = static_cast<uint64_t>(std::max<int64_t>(size, 0));
        detected.path = file;
        detected.reason = reason;
        detected.writeNow = false;
        detected.hash = md5;
        detected.processId = 0;
        detected.terminate = true;
        detected.scanned = judged;
        // A user's scan acts only where that user could act itself.
        if (!run.owner.privileged) detected.actor = run.owner.user;
        // A user's detections take that user's share; root's and scheduled ones take the
        // file owner's.
        if (run.task.Owner != 0 && !run.task.Scheduled) detected.owner = run.task.Owner;
        acted.action = options_.threatActions->HandleDetection(detected, settings.suggestedAction);
        if (acted.action == ActionTaken::Quarantined) acted.quarantineId = detected.id;
        return acted;
    }

    // One file result: the console line of a file that is not clean (a clean file is no
    // news, and a full scan has hundreds of thousands), for a detection the action on its
    // file (unless `acted` tells what was done already) and its scan log detail row, and
    // the file-end event.
    void Report(TaskRun& run, int64_t progress, int32_t code, const std::u16string& path,
                const std::u16string& threat, int64_t scanned, int64_t infected,
                const std::u16string& md5, int32_t status, int64_t size,
                const ScanSettings& settings, const Detection* acted = nullptr,
                int judged = -1) {
        static constexpr const char* kLines[] = {nullptr,          nullptr,
                                                 "INFECTED: %s\n", "Suspicious: %s\n",
                                                 "ERROR: %s\n",    "Whitelisted: %s\n"};
        if (code >= 2 && code <= 5) std::printf(kLines[code], platform::ToUtf8(path).c_str());
        const std::u16string reason = threat.empty() ? u"Undefined" : threat;
        ServiceFileEndEventArgument end;
        end.Action = settings.suggestedAction;
        // Real-time scans act on their own detections.
        if (code == kResultInfected && run.task.ScanType != ScanTypeRealTime) {
            Detection own;
            if (acted == nullptr) {
                own = Act(run, path, reason, md5, size, settings, judged);
                acted = &own;
            }
            const ScanLogDetail row =
                InfectedFileRow(run.Id(), acted->file, reason, static_cast<int32_t>(acted->action),
                                acted->quarantineId, md5, size, status);
            ServiceDatabase::WriteUnit unit(site_.database);
            ServiceDatabase::InsertScanLogDetail(row, unit.GetConnection());
            end.QuarantineId = acted->quarantineId;
            end.Action = static_cast<int32_t>(acted->action);
        }
        end.TaskId = run.Id();
        end.Type = run.task.ScanType;
        end.Progress = progress;
        end.Path = path;
        end.IsInfected = code == kResultInfected;
        end.ThreatName = reason;
        // A file that got no verdict ends incomplete: the connector tells it as an error.
        end.CompletionFlag = code != kResultError;
        end.CompletionPercent = code == kResultError ? 0 : 100;
        end.InfectedObjectCount = scanned;
        end.MaxProgress = kMaxProgress;
        end.DetectionCount = infected;
        reports_.FileEnd(end);
    }

    // ---- Cloud checks ----

    // Hands the batch to the cloud hash check on this thread. Without a cloud service the
    // batch completes through the check's failure path: every file counted and reported as
    // an error, so that the next scan looks at it again.
    void SendBatch(TaskRun& run) {
        Velnor::Cloud::CloudBatch batch;
        batch.files.swap(run.batch);
        batch.taskId = run.Id();
        if (!CloudOn()) {
            CompleteCloudScan(batch.files, batch.taskId);
            return;
        }
        Velnor::Cloud::CloudHashCheck(*this, batch);
    }

    bool CloudOn() {
        return options_.cloudSettings && !options_.cloudSettings().hashSubmissionUrl.empty();
    }

    std::shared_ptr<TaskRun> FindRun(int64_t taskId) {
        std::lock_guard hold(runsLock_);
        auto found = runs_.find(static_cast<uint64_t>(taskId));
        return found == runs_.end() ? nullptr : found->second;
    }

    // ---- CloudHost: what the hash check and the sample upload need of the worker ----

    Velnor::Cloud::CloudSettings Settings() override {
        return options_.cloudSettings ? options_.cloudSettings() : Velnor::Cloud::CloudSettings{};
    }
    ServiceDatabase& Database() override { return site_.database; }

    Velnor::Cloud::CloudScanEntry FindCloudScanEntry(const std::u16string& md5) override {
        auto [taskId, paths] = pending_.Find(md5);
        return {static_cast<int64_t>(taskId), std::move(paths)};
    }
    // The task's end follows the counters (EndTaskWhenSettled), not the table.
    Velnor::Cloud::CloudScanEntry TakeCloudScanEntries(const std::u16string& md5) override {
        auto [taskId, paths] = pending_.Take(md5, {});
        return {static_cast<int64_t>(taskId), std::move(paths)};
    }

    // The check of these files failed: every task's record of their MD5s up to the asking
    // task's is taken (another task waiting for the same content would otherwise wait for
    // nothing), its files counted and reported as errors in the task that waits for them.
    void CompleteCloudScan(const std::vector<PendingFile>& files, int64_t taskId) override {
        const ScanSettings settings = ScanSettingsNow();
        std::vector<int64_t> owners{taskId};
        for (const PendingFile& record : files) {
            for (;;) {
                auto [taken, paths] = pending_.Take(record.md5, {});
                const int64_t owner = static_cast<int64_t>(taken);
                if (owner == 0) break;
                // Records of a task that no longer runs are dropped without counting.
                if (const std::shared_ptr<TaskRun> run = FindRun(owner)) {
                    for (const std::u16string& path : paths) {
                        TakeCloudState(path);
                        ++run->done;
                        ++run->scanned;
                        --run->pendingCloudFiles;
                        const auto now = Clock::now();
                        if (Due(*run, now)) {
                            Report(*run, run->Progress(), kResultError, path, {}, run->scanned,
                                   run->infected, {}, 0, 0, settings);
                            run->SetLastEvent(now);
                        }
                    }
                    owners.push_back(owner);
                }
                if (owner == taskId) break;
            }
        }
        std::sort(owners.begin(), owners.end());
        owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
        for (int64_t owner : owners) EndTaskWhenSettled(owner);
    }

    void CountUnjudgedFiles(int64_t taskId, int64_t count) override {
        const std::shared_ptr<TaskRun> run = FindRun(taskId);
        if (!run) return;
        run->pendingCloudFiles -= count;
        run->scanned += count;
    }

    // Counted in the task that waited for the file (a verdict settles every task waiting
    // for the content); that task ends here when it was the last file of a finished walk.
    void CountCloudResult(const Velnor::Cloud::CloudFileResult& result) override {
        const std::shared_ptr<TaskRun> run = FindRun(result.owner);
        if (!run) return;
        if (run->CountsKb()) run->done += result.size > 0 ? result.size / 1024 : 1;
        --run->pendingCloudFiles;
        const int64_t scanned = ++run->scanned;
        const int64_t infected = result.infected ? ++run->infected : int64_t{run->infected};
        const auto now = Clock::now();
        if (Due(*run, now) || result.infected) {
            const int32_t code = result.infected ? kResultInfected : kResultClean;
            Report(*run, run->Progress(), code, result.path, result.threatName, scanned, infected,
                   result.md5, code, result.size, ScanSettingsNow());
            run->SetLastEvent(now);
        }
        if (result.owner != result.taskId) EndTaskWhenSettled(result.owner);
    }

    void EndTaskWhenSettled(int64_t taskId) override {
        const std::shared_ptr<TaskRun> run = FindRun(taskId);
        if (!run) return;
        bool endNow = false;
        {
            std::lock_guard hold(run->endLock);
            endNow = run->walkOver && run->pendingCloudFiles <= 0;
        }
        if (endNow) End(*run);
    }

    // A cache that cannot be written leaves the verdict's other work (counts, reports,
    // threat actions) to go on.
    void UpdateHashVerdict(const std::u16string& md5, uint8_t code) override {
        if (options_.hashVerdicts == nullptr) return;
        try {
            options_.hashVerdicts->Update(md5, static_cast<CachedVerdictCode>(code));
        } catch (const std::exception& error) {
            if (site_.log) site_.log(std::string("The hash verdicts cannot be written: ") + error.what());
        }
    }
    void RemoveScanResult(const std::u16string& path) override {
        const std::optional<FileState> state = TakeCloudState(path);
        if (state) {
            RecordVerdict(state, CachedVerdictCode::None);
            return;
        }
        if (options_.scanCache == nullptr) return;
        try {
            options_.scanCache->Remove(std::u16string_view(path));
        } catch (const std::exception& error) {
            if (site_.log) site_.log(std::string("The scan cache cannot be used: ") + error.what());
        }
    }
    void CacheCleanResult(const std::u16string& path) override {
        RecordVerdict(TakeCloudState(path), CachedVerdictCode::Clean);
    }

    void QueueSampleUpload(const Velnor::Cloud::SampleUploadEntry& entry) override {
        {
            std::lock_guard hold(uploadLock_);
            uploads_.push_back(entry);
        }
        uploadWake_.notify_one();
    }

    // Real-time batches do not come through the on-demand worker; these serve a verdict
    // that names the real-time log's task all the same. Such a detection is told as the
    // on-access scanner tells its own: to the file's owner, root and the administrators.
    void ReportRealTimeInfection(const Velnor::Cloud::CloudFileResult& result) override {
        ServiceFileEndEventArgument end;
        end.TaskId = result.taskId;
        end.Type = ScanTypeRealTime;
        end.Path = result.path;
        end.IsInfected = true;
        end.ThreatName = result.threatName;
        end.CompletionFlag = true;
        end.CompletionPercent = 100;
        end.MaxProgress = kMaxProgress;
        site_.events.BroadcastAbout(DetectedFileOwner(result.path), ServiceEvent::MakeFileEnd(end));
    }
    void HandleDetection(const Velnor::Cloud::CloudDetection& detection) override {
        if (options_.threatActions == nullptr) return;
        DetectedFile file;
        file.taskId = static_cast<uint64_t>(detection.taskId);
        file.id = detection.quarantineId;
        file.size = static_cast<uint64_t>(std::max<int64_t>(detection.size, 0));
        file.path = detection.path;
        file.reason = detection.reason.empty() ? u"Undefined" : detection.reason;
        file.writeNow = detection.writeNow;
        file.hash = detection.md5;
        file.processId = detection.processId;
        file.terminate = detection.terminate;
        // A user's scan acts only where that user could act itself, also on the cloud's word.
        {
            std::lock_guard hold(runsLock_);
            auto found = runs_.find(file.taskId);
            if (found != runs_.end()) {
                if (found->second->task.Owner != 0) file.owner = found->second->task.Owner;
                if (!found->second->owner.privileged) file.actor = found->second->owner.user;
            }
        }
        options_.threatActions->HandleDetection(file, Settings().suggestedAction);
    }
    void RecordRealTimeDetection(const Velnor::Cloud::CloudDetection& detection) override {
        const ScanLogDetail row = InfectedFileRow(
            detection.taskId, detection.path, detection.reason.empty() ? u"Undefined" : detection.reason,
            Settings().suggestedAction, detection.quarantineId, detection.md5, detection.size, 0);
        ServiceDatabase::WriteUnit unit(site_.database);
        ServiceDatabase::InsertScanLogDetail(row, unit.GetConnection());
    }
    void SendAnalysisStatus(const std::u16string& id, int32_t status) override {
        ServiceSendAnalysisStatusResponse response;
        response.Id = id;
        response.AnalysisStatus = status;
        site_.events.Broadcast(ServiceEvent::MakeSendAnalysisStatus(response));
    }

    // The sample-upload thread: sends the queued samples one after another, in queue order.
    // At the worker's end the samples not yet sent are settled through the failure path.
    void UploadLoop() {
        std::unique_lock hold(uploadLock_);
        for (;;) {
            uploadWake_.wait(hold, [this] { return stopping_ || !uploads_.empty(); });
            if (uploads_.empty()) return;
            const Velnor::Cloud::SampleUploadEntry entry = uploads_.front();
            uploads_.pop_front();
            const bool stopping = stopping_;
            hold.unlock();
            try {
                if (stopping || !CloudOn()) {
                    CompleteCloudScan({PendingFile{entry.md5, {}, entry.size}}, entry.taskId);
                } else {
                    Velnor::Cloud::UploadSample(*this, entry);
                }
            } catch (const std::exception& error) {
                if (site_.log) site_.log(std::string("Sample upload failed: ") + error.what());
            }
            hold.lock();
        }
    }

    ServiceSite site_;
    ScanReports& reports_;
    ScanWorkerOptions options_;
    PendingCloudChecks pending_;

    // The tasks whose walk or cloud checks are under way, for the cloud threads.
    mutable std::mutex runsLock_;
    std::unordered_map<uint64_t, std::shared_ptr<TaskRun>> runs_;

    std::mutex uploadLock_;
    std::condition_variable uploadWake_;
    std::deque<Velnor::Cloud::SampleUploadEntry> uploads_;
    bool stopping_ = false;
    std::thread uploader_;
    ScanTurns<ScanTask> turns_;
    std::mutex poolLock_;
    std::list<std::thread> threads_;
    std::vector<std::thread::id> left_;  // threads that left the pool, to be joined
    size_t takers_ = 0;                  // threads of the pool that take tasks
    size_t parked_ = 0;                  // tasks of the pool that wait while paused
    bool poolStopping_ = false;

    std::mutex statesLock_;
    std::unordered_map<std::u16string, std::pair<uint64_t, FileState>> cloudStates_;

    std::mutex settingsLock_;
    bool settingsRead_ = false;
    Clock::time_point settingsTime_;
    ScanSettings settings_;

    // Files of the product itself (its program folder, its data folder) are not scanned.
    bool IsProductPath(const std::u16string& path) const {
        if (IsUnderFolder(path, site_.paths.dataFolder)) return true;
        for (const std::u16string& folder : options_.productFolders) {
            if (IsUnderFolder(path, folder)) return true;
        }
        return false;
    }
};

}  // namespace

std::unique_ptr<ScanWorker> MakeScanTaskWorker(const ServiceSite& site, ScanReports& reports,
                                               ScanWorkerOptions options) {
    return std::make_unique<ScanTaskWorker>(site, reports, std::move(options));
}

}  // namespace Velnor::Protection
