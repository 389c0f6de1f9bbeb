#include "velnor/protection/scan_task_worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "kestrin/concurrency/task_queue.h"
#include "kestrin/guid.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/variant.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "umbrane/file_scan_listener.h"
#include "umbrane/scanning.h"
#include "velnor/protection/file_tests.h"
#include "velnor/protection/pending_cloud_checks.h"
#include "velnor/protection/threat_actions.h"
#include "engine_results.h"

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

// Whose rights a task's opens are made with: none (the service's own) for root and the
// admin group, otherwise the owner's user, primary group and supplementary groups.
struct OwnerIdentity {
    bool privileged = true;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

OwnerIdentity IdentityOf(uid_t owner, const std::string& adminGroup) {
    OwnerIdentity identity;
    if (owner == 0) return identity;
    identity.privileged = false;
    identity.uid = owner;
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* who = nullptr;
    if (getpwuid_r(owner, &user, buffer.data(), buffer.size(), &who) != 0 || who == nullptr) {
        // An unknown user has no group besides one nobody else has.
        identity.gid = static_cast<gid_t>(-2);
        return identity;
    }
    identity.gid = who->pw_gid;
    int count = 64;
    identity.groups.resize(count);
    if (getgrouplist(who->pw_name, who->pw_gid, identity.groups.data(), &count) < 0) {
        identity.groups.resize(count);
        if (getgrouplist(who->pw_name, who->pw_gid, identity.groups.data(), &count) < 0) count = 0;
    }
    identity.groups.resize(std::max(count, 0));
    group entry{};
    group* found = nullptr;
    std::vector<char> groupBuffer(16384);
    if (getgrnam_r(adminGroup.c_str(), &entry, groupBuffer.data(), groupBuffer.size(), &found) ==
            0 &&
        found != nullptr &&
        (identity.gid == found->gr_gid || std::find(identity.groups.begin(), identity.groups.end(),
                                                    found->gr_gid) != identity.groups.end())) {
        identity.privileged = true;
    }
    return identity;
}

// Switches the calling thread's file-system ids and groups to the owner's for its life.
// The raw system calls change this thread only (the C library's wrappers would change
// every thread of the service).
class AsOwner {
  public:
    explicit AsOwner(const OwnerIdentity& identity) : active_(!identity.privileged) {
        if (!active_) return;
        const int saved = static_cast<int>(::getgroups(0, nullptr));
        saved_.resize(std::max(saved, 0));
        if (saved > 0) ::getgroups(saved, saved_.data());
        ok_ = ::syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) == 0;
        ::syscall(SYS_setfsgid, identity.gid);
        ::syscall(SYS_setfsuid, identity.uid);
        ok_ = ok_ && static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) == identity.uid &&
              static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) == identity.gid;
    }
    ~AsOwner() {
        if (!active_) return;
        ::syscall(SYS_setfsuid, ::geteuid());
        ::syscall(SYS_setfsgid, ::getegid());
        ::syscall(SYS_setgroups, saved_.size(), saved_.data());
    }
    AsOwner(const AsOwner&) = delete;
    AsOwner& operator=(const AsOwner&) = delete;
    // False when the switch failed: then nothing may be opened for the owner.
    bool Ok() const { return !active_ || ok_; }

  private:
    bool active_;
    bool ok_ = false;
    std::vector<gid_t> saved_;
};

// An open descriptor, closed at the end of its scope.
using Fd = platform::UniqueFd;

constexpr int kFileOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// ---- The engine's listener ------------------------------------------------------------

using ResultListener = DetachableResult;

// An infected archive member: the names from the archive down to it, its threat, its MD5.
struct InnerDetection {
    std::u16string displayName;
    std::u16string threatName;
    std::u16string md5;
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
        out.push_back({Join(names), threat.empty() ? u"ERROR" : threat, Md5Of(result)});
    }
}

// ---- The worker ---------------------------------------------------------------------

// What the worker knows of one file's scan.
struct ScanFileResult {
    bool infected = false;
    bool cloudCandidate = false;
    std::u16string hash;
    int32_t innerDetections = 0;
    bool setAside = false;
    bool handled = false;
};

// The scan settings of the service, read at most once a second.
struct ScanSettings {
    uint32_t flags = Umbrane::ScanFlags::kKnownThreatRules;
    int32_t suggestedAction = 0;
};

// One running task: the worker's copy with its counters.
struct TaskRun {
    ScanTask task;
    OwnerIdentity owner;
    int64_t scanned = 0;
    int64_t infected = 0;
    int64_t done = 0;
    int64_t total = 0;
    int64_t pendingCloudFiles = 0;
    Clock::time_point lastEvent;
    bool cloudScanning = false;
    std::vector<PendingFile> batch;
    bool stopped = false;
    int64_t skipped = 0;  // paths the owner could not read, or of a kind no scan opens

    int64_t Progress() const {
        if (total <= 0) return 0;
        return std::clamp<int64_t>(done * kMaxProgress / total, 0, kMaxProgress);
    }
    int64_t Id() const { return static_cast<int64_t>(task.TaskId); }
};

class ScanTaskWorker final : public ScanWorker, private Kestrin::Concurrency::Worker<ScanTask> {
  public:
    ScanTaskWorker(const ServiceSite& site, ScanReports& reports, ScanWorkerOptions options)
        : site_(site), reports_(reports), options_(std::move(options)) {
        Start(options_.threads);
    }
    ~ScanTaskWorker() override {
        // Paused tasks go on to their end, which the queue's stop waits for.
        reports_.ReleaseWaits();
        Stop();
    }

    void Submit(const ScanTask& task) override { Push(task); }

  private:
    void Process(ScanTask& task) override {
        TaskRun run;
        run.task = task;
        run.lastEvent = Clock::now();
        try {
            run.owner = IdentityOf(task.Owner, options_.adminGroup);
            Begin(run);
            run.cloudScanning = site_.database.GetSuspiciousScanEnabled();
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

    // The walk is over: the task ends now unless its cloud checks are still out. Whoever
    // takes the task out of the registry ends it, so a task that a stop request ended is
    // not ended again.
    void Finish(TaskRun& run) {
        if (!pending_.EndReady(run.task.TaskId)) {
            pending_.SetState(run.task.TaskId, run.task.ScanType, true);
            return;
        }
        End(run);
    }

    void End(TaskRun& run) {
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
    }

    bool GoOn(TaskRun& run) {
        if (run.stopped) return false;
        if (!reports_.WaitWhilePaused(run.task.TaskId)) run.stopped = true;
        return !run.stopped;
    }

    // ---- Walks ----

    void Walk(TaskRun& run) {
        switch (run.task.ScanType) {
            case ScanTypeCustom:
                ScanList(run, ExpandCustomPaths(run), false);
                break;
            case ScanTypeQuick:
                ScanList(run, CollectProcessImages(), true);
                break;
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
    std::vector<std::u16string> ExpandCustomPaths(TaskRun& run) {
        std::vector<std::u16string> list;
        for (const std::u16string& path : run.task.Paths) {
            const std::string native = platform::ToUtf8(path);
            AsOwner as(run.owner);
            struct stat info {};
            if (!as.Ok() || ::lstat(native.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                list.push_back(path);
                continue;
            }
            Fd folder(::open(native.c_str(), kFolderOpen));
            if (folder.Get() < 0) {
                ++run.skipped;
                continue;
            }
            DIR* listing = ::fdopendir(folder.Release());
            if (listing == nullptr) continue;
            const std::string prefix = native.ends_with('/') ? native : native + "/";
            while (dirent* entry = ::readdir(listing)) {
                const std::string_view name(entry->d_name);
                if (name == "." || name == "..") continue;
                list.push_back(platform::FromUtf8(prefix + std::string(name)));
            }
            ::closedir(listing);
        }
        return list;
    }

    // Custom and quick scans: progress counts the listed paths.
    void ScanList(TaskRun& run, const std::vector<std::u16string>& paths, bool processImages) {
        run.total = static_cast<int64_t>(paths.size());
        if (!GoOn(run)) return;
        for (const std::u16string& path : paths) {
            if (!GoOn(run)) break;
            const std::string native = platform::ToUtf8(path);
            struct stat info {};
            bool folder = false;
            {
                AsOwner as(run.owner);
                folder = as.Ok() && ::lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            if (folder) {
                WalkTree(run, native, false, false);
                ++run.done;
            } else if (!IsProductPath(path)) {
                // The kernel's own names of unlinked images are links that must be followed.
                const bool follow =
                    processImages && native.starts_with("/proc/") && native.find("/map_files/") !=
                                                                         std::string::npos;
                ScanPath(run, native, follow, false);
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
        int error = 0;
        {
            AsOwner as(run.owner);
            if (as.Ok()) {
                fd = ::open(native.c_str(), follow ? (kFileOpen & ~O_NOFOLLOW) : kFileOpen);
                error = errno;
            } else {
                error = EACCES;
            }
        }
        if (fd < 0) {
            if (error == ENOENT) {
                // A path that is not there counts as scanned without a verdict.
                ++run.scanned;
            } else {
                ++run.skipped;
            }
            return;
        }
        ScanOpened(run, Fd(fd), native, countKb);
    }

    void WalkTree(TaskRun& run, const std::string& root, bool stayOnDevice, bool countKb) {
        struct Level {
            DIR* listing;
            std::string path;
        };
        std::vector<Level> stack;
        dev_t device = 0;
        {
            AsOwner as(run.owner);
            Fd top(as.Ok() ? ::open(root.c_str(), kFolderOpen) : -1);
            struct stat info {};
            if (top.Get() < 0 || ::fstat(top.Get(), &info) != 0) {
                ++run.skipped;
                return;
            }
            device = info.st_dev;
            DIR* listing = ::fdopendir(top.Get());
            if (listing == nullptr) return;
            top.Release();
            stack.push_back({listing, root.ends_with('/') ? root : root + "/"});
        }
        struct Closer {
            std::vector<Level>& levels;
            ~Closer() {
                for (Level& level : levels) ::closedir(level.listing);
            }
        } closer{stack};
        while (!stack.empty()) {
            if (!GoOn(run)) return;
            Level& level = stack.back();
            errno = 0;
            dirent* entry = ::readdir(level.listing);
            if (entry == nullptr) {
                ::closedir(level.listing);
                stack.pop_back();
                continue;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            const int folderFd = ::dirfd(level.listing);
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                AsOwner as(run.owner);
                struct stat info {};
                if (!as.Ok() || ::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    ++run.skipped;
                    continue;
                }
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
            }
            std::string path = level.path + std::string(name);
            if (type == DT_DIR) {
                if (IsProductPath(platform::FromUtf8(path))) continue;
                AsOwner as(run.owner);
                Fd child(as.Ok() ? ::openat(folderFd, entry->d_name, kFolderOpen) : -1);
                struct stat info {};
                if (child.Get() < 0 || ::fstat(child.Get(), &info) != 0) {
                    ++run.skipped;
                    continue;
                }
                // Other file systems mounted inside a volume are volumes of their own.
                if (stayOnDevice && info.st_dev != device) continue;
                DIR* listing = ::fdopendir(child.Get());
                if (listing == nullptr) continue;
                child.Release();
                stack.push_back({listing, path + "/"});
                continue;
            }
            if (type != DT_REG) {
                // Links are not followed; FIFOs, sockets and devices are no files to scan.
                continue;
            }
            if (IsProductPath(platform::FromUtf8(path))) continue;
            int fd = -1;
            {
                AsOwner as(run.owner);
                fd = as.Ok() ? ::openat(folderFd, entry->d_name, kFileOpen) : -1;
            }
            if (fd < 0) {
                ++run.skipped;
                continue;
            }
            ScanOpened(run, Fd(fd), path, countKb);
        }
    }

    // Scans an opened file when it is a regular file, and counts it.
    void ScanOpened(TaskRun& run, Fd fd, const std::string& native, bool countKb) {
        struct stat info {};
        if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            ++run.skipped;
            return;
        }
        const std::u16string path = platform::FromUtf8(native);
        const int64_t progress = run.Progress();
        const int64_t size = static_cast<int64_t>(info.st_size);
        ScanFileResult result = ScanFile(run, fd.Get(), path, size, progress);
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
        const PendingFile record = pending_.Add(run.task.TaskId, result.hash, path, size);
        PendingCloudChecks::TakeInto(run.batch, record);
        if (run.batch.size() >= kCloudBatchSize) SendBatch(run);
    }

    // ---- One file ----

    ScanSettings Settings() {
        std::lock_guard hold(settingsLock_);
        const auto now = Clock::now();
        if (!settingsRead_ || now - settingsTime_ >= kSettingsInterval) {
            ScanSettings settings;
            settings.flags = Umbrane::ScanFlags::kKnownThreatRules;
            if (site_.database.GetSuspiciousScanEnabled()) {
                settings.flags |= Umbrane::ScanFlags::kSuspiciousFileHeuristics;
            }
            if (site_.database.GetArchiveScanEnabled()) settings.flags |= Umbrane::ScanFlags::kArchives;
            settings.suggestedAction = site_.database.GetSuggestedAction();
            settings_ = settings;
            settingsTime_ = now;
            settingsRead_ = true;
        }
        return settings_;
    }

    bool Due(const TaskRun& run, Clock::time_point now) const {
        return now - run.lastEvent >= kEventInterval;
    }

    ScanFileResult ScanFile(TaskRun& run, int fd, const std::u16string& path, int64_t size,
                            int64_t progress) {
        ScanFileResult result;
        reports_.UpdateProgress(run.task.TaskId, path,
                                {run.infected, run.scanned, progress, kMaxProgress});
        const auto now = Clock::now();
        if (Due(run, now)) {
            ServiceFileBeginEventArgument begin;
            begin.TaskId = run.Id();
            begin.Type = run.task.ScanType;
            begin.Progress = progress;
            begin.Path = path;
            begin.MaxProgress = kMaxProgress;
            reports_.FileBegin(begin);
            run.lastEvent = now;
        }
        const ScanSettings settings = Settings();
        std::shared_ptr<Umbrane::IUmbrane> engine = options_.engine ? options_.engine() : nullptr;
        if (!engine) {
            // No engine loaded: the file counts as scanned without a verdict.
            const auto at = Clock::now();
            if (Due(run, at)) {
                Report(run, progress, kResultError, path, {}, run.scanned, run.infected, {}, 0,
                       size, settings);
                run.lastEvent = at;
            }
            return result;
        }
        // The engine reads the very file that was opened and checked, through its descriptor.
        const std::u16string byDescriptor =
            platform::FromUtf8("/proc/self/fd/" + std::to_string(fd));
        auto target = platform::com::MakeBstr(byDescriptor);
        auto* listener = new ResultListener();
        Umbrane::ITask* rawTask = nullptr;
        ComPtr<Umbrane::IFileScanResult> scanned;
        bool finished = false;
        if (SUCCEEDED(engine->ScanFileAsync(target.get(), settings.flags, listener, &rawTask)) &&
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
        if (!scanned) return result;
        Interpret(run, *scanned, result, path, byDescriptor, size, progress, settings);
        return result;
    }

    void Interpret(TaskRun& run, Umbrane::IFileScanResult& r, ScanFileResult& result,
                   const std::u16string& path, const std::u16string& byDescriptor, int64_t size,
                   int64_t progress, const ScanSettings& settings) {
        result.handled = true;
        int32_t code = kResultNothing;
        std::u16string threat;
        int32_t status = 0;
        int64_t infectedCounter = run.infected;
        if (SUCCEEDED(r.GetStatus(&status))) {
            int32_t hasInner = 0;
            if (SUCCEEDED(r.HasInnerResults(&hasInner)) && hasInner != 0) {
                std::vector<InnerDetection> found;
                CollectInner({}, r, &path, found);
                for (const InnerDetection& member : found) {
                    ++infectedCounter;
                    Report(run, progress, kResultInfected, member.displayName, member.threatName,
                           run.scanned, infectedCounter, member.md5, status, size, settings);
                    run.lastEvent = Clock::now();
                }
                result.innerDetections = static_cast<int32_t>(found.size());
            } else {
                int32_t level = 0;
                if (SUCCEEDED(r.GetLevel(&level)) && level != 0) {
                    switch (level) {
                        case 1:
                            code = kResultClean;
                            break;
                        case 2:
                            result.hash = Md5Of(r);
                            threat = ThreatNameOf(r);
                            code = kResultInfected;
                            result.infected = true;
                            break;
                        case 3: {
                            result.hash = Md5Of(r);
                            code = kResultSuspicious;
                            SizeLimits limits;
                            if (!result.hash.empty() &&
                                ShouldScanFile(static_cast<uint64_t>(size), byDescriptor, limits,
                                               {})) {
                                result.cloudCandidate = true;
                            }
                            break;
                        }
                        case 4:
                            code = kResultWhitelisted;
                            result.setAside = true;
                            break;
                        default:
                            code = kResultError;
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
                   size, settings);
            run.lastEvent = now;
        }
    }

    // One file result: the console line, for a detection its scan log detail row, and the
    // file-end event.
    void Report(TaskRun& run, int64_t progress, int32_t code, const std::u16string& path,
                const std::u16string& threat, int64_t scanned, int64_t infected,
                const std::u16string& md5, int32_t status, int64_t size,
                const ScanSettings& settings) {
        static constexpr const char* kLines[] = {nullptr,         "CLEAN: %s\n",
                                                 "INFECTED: %s\n", "Suspicious: %s\n",
                                                 "ERROR: %s\n",    "Whitelisted: %s\n"};
        if (code >= 1 && code <= 5) std::printf(kLines[code], platform::ToUtf8(path).c_str());
        const std::u16string reason = threat.empty() ? u"Undefined" : threat;
        std::u16string quarantineId;
        // Real-time scans act on their own detections.
        if (code == kResultInfected && run.task.ScanType != ScanTypeRealTime) {
            if (settings.suggestedAction == static_cast<int32_t>(SuggestedAction::Quarantine)) {
                quarantineId = Kestrin::Guid::NewGuidString();
            }
            if (options_.threatActions != nullptr) {
                DetectedFile file;
                file.taskId = run.task.TaskId;
                file.id = quarantineId;
                file.size = static_cast<uint64_t>(std::max<int64_t>(size, 0));
                file.path = path;
                file.reason = reason;
                file.writeNow = false;
                file.hash = md5;
                file.processId = 0;
                file.terminate = true;
                options_.threatActions->HandleDetection(file, settings.suggestedAction);
            }
            ScanLogDetail row;
            row.UniqueId = Kestrin::Guid::NewGuidString();
            row.FileName = path;
            row.MalwareName = reason;
            row.TaskId = run.Id();
            row.CreationTime = static_cast<int64_t>(std::time(nullptr));
            row.Action = settings.suggestedAction;
            row.QuarantineId = quarantineId;
            row.Fingerprint = md5;
            row.Size = size;
            row.ScanResultCode = status;
            row.ScanResult = kResultInfected;
            ServiceDatabase::WriteUnit unit(site_.database);
            ServiceDatabase::InsertScanLogDetail(row, unit.GetConnection());
        }
        ServiceFileEndEventArgument end;
        end.TaskId = run.Id();
        end.Type = run.task.ScanType;
        end.Progress = progress;
        end.Path = path;
        end.IsInfected = code == kResultInfected;
        end.ThreatName = reason;
        end.CompletionFlag = true;
        end.CompletionPercent = 100;
        end.QuarantineId = quarantineId;
        end.InfectedObjectCount = scanned;
        end.MaxProgress = kMaxProgress;
        end.DetectionCount = infected;
        end.Action = settings.suggestedAction;
        reports_.FileEnd(end);
    }

    // ---- Cloud checks ----

    // Hands the batch to the cloud hash check on this thread. Until that check exists the
    // batch completes through its failure path: every file counted and reported as an
    // error, so that the next scan looks at it again.
    void SendBatch(TaskRun& run) {
        for (const PendingFile& record : run.batch) {
            run.pendingCloudFiles += static_cast<int64_t>(record.paths.size());
        }
        pending_.SetState(run.task.TaskId, run.task.ScanType, false);
        std::vector<PendingFile> batch;
        batch.swap(run.batch);
        CompleteCloudScan(run, batch);
    }

    void CompleteCloudScan(TaskRun& run, const std::vector<PendingFile>& batch) {
        const ScanSettings settings = Settings();
        for (const PendingFile& record : batch) {
            auto [owner, paths] = pending_.Take(record.md5, {});
            for (const std::u16string& path : paths) {
                ++run.done;
                ++run.scanned;
                --run.pendingCloudFiles;
                const auto now = Clock::now();
                if (Due(run, now)) {
                    Report(run, run.Progress(), kResultError, path, {}, run.scanned, run.infected,
                           {}, 0, 0, settings);
                    run.lastEvent = now;
                }
            }
        }
        // The batch's files are all counted: the last of the walk and the checks ends the
        // task, and the walk is still going (its end follows on this thread).
        if (run.pendingCloudFiles <= 0) Finish(run);
    }

    ServiceSite site_;
    ScanReports& reports_;
    ScanWorkerOptions options_;
    PendingCloudChecks pending_;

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
