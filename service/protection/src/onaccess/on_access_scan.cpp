#include "velnor/protection/on_access_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "ipc/event_values.h"
#include "kestrin/guid.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "umbrane/file_scan_listener.h"
#include "umbrane/scanning.h"
#include "velnor/protection/file_tests.h"
#include "velnor/protection/threat_actions.h"
#include "actions/running_processes.h"
#include "cache_table.h"
#include "cloud_verdicts.h"
#include "detection_log.h"
#include "detection_row.h"
#include "engine_results.h"

namespace Velnor::Protection {

using platform::com::ComPtr;

namespace {

constexpr int32_t kRealTimeScanType = 2;
// The engine reads files up to this size whole.
constexpr uint64_t kReadWholeLimit = 4 << 20;
constexpr int32_t kResultInfected = 2;

// What one engine scan left: its level, status, MD5, size and threat name.
struct EngineOutcome {
    bool answered = false;
    int32_t level = 0;
    int32_t status = 0;
    std::u16string md5;
    int64_t size = 0;
    std::u16string threat;
};

}  // namespace

fsfilter::Verdict VerdictOf(OnAccessResult result) {
    switch (result) {
        case OnAccessResult::Clean:
        case OnAccessResult::Trusted: return fsfilter::Verdict::Clean;
        case OnAccessResult::Infected: return fsfilter::Verdict::Infected;
        default: return fsfilter::Verdict::Unknown;
    }
}

struct OnAccessScanner::Impl {
    ServiceSite site;  // its references are the host's; the folders are filled at start-up
    ScanCache& cache;
    OnAccessOptions options;
    std::mutex countLock;  // one increment of the real-time row at a time

    Impl(const ServiceSite& s, ScanCache& c, OnAccessOptions o)
        : site(s),
          cache(c),
          options(std::move(o)) {}

    int32_t DatabaseVersion() const { return options.databaseVersion ? options.databaseVersion() : 0; }

    // A file the engine would read whole anyway is read here through the descriptor and
    // its bytes scanned: opening it again by its /proc path would be one more open for the
    // file filter to answer while the first one waits. Null when the file is larger, or
    // shorter than its size (the scan by path then tells what changed); a file that grew
    // meanwhile is judged on the size it had, which its state records.
    ComPtr<Umbrane::IFileScanResult> ScanContent(Umbrane::IUmbrane& engine, int fd, uint32_t flags,
                                                 uint64_t size) {
        if (size == 0 || size > kReadWholeLimit) return {};
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
        size_t total = 0;
        while (total < size) {
            const ssize_t got = ::pread(fd, bytes.get() + total, size - total, off_t(total));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            total += size_t(got);
        }
        if (total != size) return {};
        Umbrane::IFileScanResult* raw = nullptr;
        if (FAILED(engine.ScanMemory(bytes.get(), size, int32_t(flags), &raw)) || raw == nullptr)
            return {};
        return ComPtr<Umbrane::IFileScanResult>::Attach(raw);
    }

    // The scan by the descriptor's /proc path, bounded by the engine wait.
    ComPtr<Umbrane::IFileScanResult> ScanByPath(Umbrane::IUmbrane& engine, int fd, uint32_t flags) {
        auto target = platform::com::MakeBstr(platform::FromUtf8("/proc/self/fd/" + std::to_string(fd)));
        auto* listener = new DetachableResult();
        Umbrane::ITask* rawTask = nullptr;
        bool finished = true;
        if (SUCCEEDED(engine.ScanFileAsync(target.get(), flags, listener, &rawTask)) &&
            rawTask != nullptr) {
            auto task = ComPtr<Umbrane::ITask>::Attach(rawTask);
            finished = task->Wait(int32_t(options.engineWait.count())) == S_OK;
        }
        ComPtr<Umbrane::IFileScanResult> scanned = listener->Detach();
        // After a time-out the engine may still call the listener: it stays alive, detached.
        if (finished) listener->Release();
        return scanned;
    }

    // The engine scan of the file open on fd, through that descriptor; state is the file's
    // as taken before (its size), when known. cleanMd5: a clean content's MD5 and size are
    // wanted too.
    EngineOutcome Scan(Umbrane::IUmbrane& engine, int fd, uint32_t flags,
                       const std::optional<FileState>& state, bool cleanMd5 = false) {
        EngineOutcome outcome;
        ComPtr<Umbrane::IFileScanResult> scanned;
        if (state && !state->directory) scanned = ScanContent(engine, fd, flags, state->size);
        if (!scanned) scanned = ScanByPath(engine, fd, flags);
        if (!scanned) return outcome;
        if (FAILED(scanned->GetStatus(&outcome.status)) || FAILED(scanned->GetLevel(&outcome.level)))
            return outcome;
        outcome.answered = true;
        if (cleanMd5 && outcome.level == 1) {
            outcome.md5 = Md5Of(*scanned);
            uint64_t size = 0;
            if (SUCCEEDED(scanned->GetSize(&size))) outcome.size = int64_t(size);
        }
        if (outcome.level == 2 || outcome.level == 3) {
            outcome.md5 = Md5Of(*scanned);
            uint64_t size = 0;
            if (SUCCEEDED(scanned->GetSize(&size))) outcome.size = int64_t(size);
            Umbrane::IMalwareSignature* signature = nullptr;
            if (SUCCEEDED(scanned->GetSignature(&signature)) && signature != nullptr) {
                auto owned = ComPtr<Umbrane::IMalwareSignature>::Attach(signature);
                BSTR name = nullptr;
                if (SUCCEEDED(owned->GetName(&name))) outcome.threat = TakeText(name);
            }
            if (outcome.threat.empty()) outcome.threat = u"Undefined";
        }
        return outcome;
    }

    bool PathExcluded(const std::u16string& path) const {
        return options.exclusions && options.exclusions->ExcludesPath(path);
    }
    bool ContentExcluded(const EngineOutcome& outcome) const {
        return options.exclusions && options.exclusions->ExcludesContent(outcome.md5, outcome.size);
    }

    // The content's MD5: the engine's, else computed from the descriptor for a file within
    // the cloud's size limits; empty when there is none.
    std::u16string ContentMd5(int fd, EngineOutcome& outcome, const std::optional<FileState>& state) {
        if (outcome.size <= 0 && state) outcome.size = int64_t(state->size);
        if (!outcome.md5.empty()) return outcome.md5;
        SizeLimits limits;
        limits.maxFileSizeKb = options.maxFileSizeKb ? options.maxFileSizeKb() : 0;
        if (options.cloudHashLimitMb) limits.cloudHashLimitMb = options.cloudHashLimitMb();
        outcome.md5 = ContentMd5Of({}, platform::FromUtf8("/proc/self/fd/" + std::to_string(fd)),
                                   outcome.size, limits);
        return outcome.md5;
    }

    CachedVerdictCode CloudVerdict(const std::u16string& md5) {
        return CloudVerdictOf(options.hashVerdicts, md5, site.log);
    }
    std::u16string CloudThreatName(const std::u16string& md5) {
        return CloudThreatNameOf(site.database, md5);
    }

    // A detection as the real-time scan's: the threat action, the detail row under the
    // real-time row and that row's count, and the clients told, each with what was done.
    // chosenId: the quarantine id chosen already, if any; judged: the descriptor the engine
    // read, when it is still open (-1: none), which the action then takes; refusedOpener: the
    // user whose open of the file was refused, who hears of it too (the path alone) when it is
    // not the owner; named: the path names the judged file here, else no action takes it and
    // the judged descriptor's owner hears of it.
    void ReportDetection(const std::u16string& path, const EngineOutcome& outcome,
                         uint32_t processId, bool terminate,
                         std::optional<std::u16string> chosenId = std::nullopt,
                         int judged = -1,
                         std::optional<uid_t> refusedOpener = std::nullopt, bool named = true) {
        const int32_t action = options.suggestedAction ? options.suggestedAction() : 2;
        std::u16string quarantineId;
        if (chosenId) {
            quarantineId = std::move(*chosenId);
        } else if (action == static_cast<int32_t>(SuggestedAction::Quarantine)) {
            quarantineId = Kestrin::Guid::NewGuidString();
        }
        struct stat judgedFile {};
        const uid_t fileOwner = named || ::fstat(judged, &judgedFile) != 0 ? DetectedFileOwner(path)
                                                                          : judgedFile.st_uid;
        int64_t realTimeTask = 0;
        try {
            realTimeTask = site.database.GetRealTimeScanLog().TaskId;
        } catch (const std::exception& error) {
            if (site.log) site.log(std::string("The real-time scan log cannot be read: ") + error.what());
        }
        ActionTaken taken = ActionTaken::None;
        if (options.threatActions != nullptr && named) {
            DetectedFile file;
            file.taskId = uint64_t(realTimeTask);
            file.id = quarantineId;
            file.size = uint64_t(std::max<int64_t>(outcome.size, 0));
            file.path = path;
            file.reason = outcome.threat;
            file.writeNow = true;
            file.hash = outcome.md5;
            file.processId = processId;
            file.terminate = terminate;
            file.scanned = judged;
            // Counted against the owner of the file acted on.
            taken = options.threatActions->HandleDetection(file, action);
        }
        // No quarantine Id for a file that was not quarantined.
        if (taken != ActionTaken::Quarantined) quarantineId.clear();
        try {
            std::lock_guard hold(countLock);
            ScanLog realTime = site.database.GetRealTimeScanLog();
            const ScanLogDetail row = InfectedFileRow(realTime.TaskId, path, outcome.threat,
                                                      static_cast<int32_t>(taken), quarantineId,
                                                      outcome.md5, outcome.size, outcome.status);
            ServiceDatabase::WriteUnit unit(site.database);
            ServiceDatabase::InsertScanLogDetail(row, unit.GetConnection());
            if (realTime.ScanType == kRealTimeScanType) {
                ++realTime.InfectedObjectsCount;
                ServiceDatabase::SaveScanLog(realTime, unit.GetConnection());
            }
        } catch (const std::exception& error) {
            if (site.log) site.log(std::string("The real-time detection was not recorded: ") + error.what());
        }
        // Clients hear of it as of any scan's infected file, the time in the task id's place
        // (the tray's threat alert comes from this event).
        ServiceFileEndEventArgument end;
        end.TaskId = SystemFileTime();
        end.Type = kRealTimeScanType;
        end.Path = path;
        end.IsInfected = true;
        end.ThreatName = outcome.threat.empty() ? u"Undefined" : outcome.threat;
        end.CompletionFlag = true;
        end.CompletionPercent = 100;
        end.QuarantineId = quarantineId;
        end.Action = static_cast<int32_t>(taken);
        site.events.BroadcastAbout(fileOwner, ServiceEvent::MakeFileEnd(end));
        if (refusedOpener && *refusedOpener != fileOwner && *refusedOpener != 0) {
            // Whoever was refused hears why, and no more than the path it tried to open.
            ServiceFileEndEventArgument refused;
            refused.TaskId = end.TaskId;
            refused.Type = kRealTimeScanType;
            refused.Path = path;
            refused.IsInfected = true;
            refused.CompletionFlag = true;
            refused.CompletionPercent = 100;
            refused.Action = kFileEndActionOpenRefused;
            site.events.BroadcastToOtherUser(*refusedOpener, fileOwner,
                                             ServiceEvent::MakeFileEnd(refused));
        }
    }
};

OnAccessScanner::OnAccessScanner(const ServiceSite& site, ScanCache& cache, OnAccessOptions options)
    : impl_(std::make_unique<Impl>(site, cache, std::move(options))) {}

OnAccessScanner::~OnAccessScanner() = default;

ScanCacheEntry OnAccessScanner::LookupScanCache(const std::u16string& path,
                                                const std::optional<FileState>& state) {
    ScanCacheEntry synthetic;
    synthetic.code = CachedVerdictCode::Clean;
    synthetic.databaseVersion = impl_->DatabaseVersion();
    if (state) {
        synthetic.lastWriteTime = state->lastWriteTime;
        synthetic.size = state->size;
    }
    // Files real-time scanning never scans: the service's data, files over the limit.
    if (IsUnderFolder(path, impl_->site.paths.dataFolder)) return synthetic;
    const int64_t limitKb = impl_->options.maxFileSizeKb ? impl_->options.maxFileSizeKb() : 0;
    if (state && limitKb > 0 && int64_t(state->size >> 10) > limitKb) return synthetic;
    ScanCacheEntry entry;
    if (state) entry = impl_->cache.Lookup(*state);
    if (entry.code != CachedVerdictCode::None) return entry;
    ScanCacheEntry none;
    none.databaseVersion = synthetic.databaseVersion;
    if (state) {
        none.lastWriteTime = state->lastWriteTime;
        none.size = state->size;
    }
    return none;
}

OnAccessResult OnAccessScanner::ScanFileOnAccess(int fd, const std::u16string& path,
                                                 uint32_t processId,
                                                 const std::optional<FileState>& state,
                                                 bool written, std::function<void()>* report) {
    Impl& d = *impl_;
    std::shared_ptr<Umbrane::IUmbrane> engine = d.options.engine ? d.options.engine() : nullptr;
    if (!engine) return OnAccessResult::NotScanned;
    if (d.PathExcluded(path)) return OnAccessResult::Clean;
    if (LookupScanCache(path, state).code == CachedVerdictCode::BeingScanned)
        return OnAccessResult::NotScanned;
    const int32_t version = d.DatabaseVersion();
    if (state) d.cache.Add(*state, CachedVerdictCode::BeingScanned, version);
    // Without a cloud server a clean content is not hashed nor looked up (one atomic load).
    const bool cloudServer = d.options.hashVerdicts != nullptr && d.options.cloudServerSet &&
                             d.options.cloudServerSet();
    const DateTime started = TimingLogs::Now();
    const auto clockStarted = std::chrono::steady_clock::now();
    EngineOutcome outcome = d.Scan(*engine, fd,
                                   Umbrane::ScanFlags::kKnownThreatRules |
                                       Umbrane::ScanFlags::kSuspiciousFileHeuristics,
                                   state, cloudServer);
    if (d.options.timing) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - clockStarted).count();
        d.options.timing->FileScanned(path, started, seconds,
                                      state ? int64_t(state->size) : outcome.size, processId);
    }
    OnAccessResult result = OnAccessResult::NoResult;
    bool cloudPending = false;
    // A content the cloud called infected.
    // (Its name is read from the database with the report, not while the open waits.)
    bool cloudNamed = false;
    auto cloudInfected = [&] {
        cloudNamed = true;
        result = OnAccessResult::Infected;
    };
    if (outcome.answered) {
        switch (outcome.level) {
            case 0: result = OnAccessResult::NotScanned; break;
            case 1:
                result = OnAccessResult::Clean;
                if (cloudServer &&
                    d.CloudVerdict(d.ContentMd5(fd, outcome, state)) == CachedVerdictCode::Infected)
                    cloudInfected();
                break;
            case 2:
                result = d.ContentExcluded(outcome) ? OnAccessResult::NoResult : OnAccessResult::Infected;
                break;
            case 3: {
                if (d.ContentExcluded(outcome)) {
                    result = OnAccessResult::Trusted;
                    break;
                }
                result = OnAccessResult::Suspicious;
                const std::u16string md5 = d.ContentMd5(fd, outcome, state);
                switch (d.CloudVerdict(md5)) {
                    case CachedVerdictCode::Clean: result = OnAccessResult::Clean; break;
                    case CachedVerdictCode::Infected: cloudInfected(); break;
                    case CachedVerdictCode::Trusted: result = OnAccessResult::Trusted; break;
                    default: {
                        const bool wanted = !md5.empty() && cloudServer && d.options.awaitCloud &&
                                            (!d.options.cloudScanning || d.options.cloudScanning());
                        if (!wanted) break;
                        if (report == nullptr) {
                            cloudPending = d.options.awaitCloud(md5, path, outcome.size);
                            break;
                        }
                        // Registering the wait reads the real-time log's row: it is done
                        // once the filter has the verdict, and undone when it fails.
                        cloudPending = true;
                        *report = [&d, md5, path, size = outcome.size, state] {
                            if (!d.options.awaitCloud(md5, path, size) && state) d.cache.Remove(*state);
                        };
                        break;
                    }
                }
                break;
            }
            case 4: result = OnAccessResult::Trusted; break;
            default: result = OnAccessResult::NoResult; break;
        }
    }
    if (state) {
        switch (result) {
            case OnAccessResult::Clean:
            case OnAccessResult::NotScanned:
                d.cache.Add(*state, CachedVerdictCode::Clean, version);
                break;
            case OnAccessResult::Trusted: d.cache.Add(*state, CachedVerdictCode::Trusted, version); break;
            case OnAccessResult::Suspicious:
                // Waiting for the cloud: "being scanned" stays until the answer settles it.
                if (!cloudPending) d.cache.Remove(*state);
                break;
            default: d.cache.Remove(*state); break;
        }
    }
    if (result == OnAccessResult::Infected) {
        // Taken while the open still waits for its verdict: once refused, the opener may be
        // gone and its pid another's.
        const std::optional<uid_t> opener =
            written ? std::nullopt : FileSystemUserOf(static_cast<pid_t>(processId));
        // The file judged, held for the action, which may come once the open has its verdict.
        auto judged = std::make_shared<platform::UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        auto detection = [&d, path, outcome, processId, cloudNamed, written, judged,
                          opener]() mutable {
            if (cloudNamed) outcome.threat = d.CloudThreatName(outcome.md5);
            // Later opens of the file are refused from the cache, without a line each.
            if (d.site.log)
                d.site.log(DetectionLine(outcome.threat, path,
                                         std::string(written ? "found as it was written"
                                                             : "open refused") +
                                             " (process " + std::to_string(processId) + ")"));
            d.ReportDetection(path, outcome, processId, true, std::nullopt, judged->Get(),
                              opener);
        };
        if (report != nullptr) {
            *report = std::move(detection);
        } else {
            detection();
        }
    }
    return result;
}

void OnAccessScanner::ReportCloudDetection(const Velnor::Cloud::CloudDetection& detection) {
    EngineOutcome outcome;
    outcome.answered = true;
    outcome.level = 2;
    outcome.status = kResultInfected;
    outcome.md5 = detection.md5;
    outcome.size = detection.size;
    outcome.threat = detection.reason.empty() ? u"Undefined" : detection.reason;
    impl_->ReportDetection(detection.path, outcome, uint32_t(detection.processId), detection.terminate,
                           detection.quarantineId);
}

FileDecision OnAccessScanner::Decide(const FileScanRequest& request) {
    Impl& d = *impl_;
    if (d.options.realTimeOn && !d.options.realTimeOn()) return {};
    // The state is the descriptor's: the very file that was opened, whatever its name is now.
    // A type the settings leave out is not scanned, like what LookupScanCache answers clean;
    // a file whose name the filter could not give is scanned whatever its type.
    if (const FileTypeList types = d.options.fileTypes ? d.options.fileTypes() : nullptr;
        types && !request.path.empty() && !IsTypeToScan(*types, request.path, request.fd)) {
        return {fsfilter::Verdict::Clean, {}};
    }
    std::optional<FileState> state = d.cache.Snapshot(request.fd);
    ScanCacheEntry entry = LookupScanCache(request.path, state);
    auto fromCode = [](CachedVerdictCode code) -> FileDecision {
        switch (code) {
            case CachedVerdictCode::Clean:
            case CachedVerdictCode::Trusted: return {fsfilter::Verdict::Clean, {}};
            case CachedVerdictCode::Infected: return {fsfilter::Verdict::Infected, {}};
            default: return {};
        }
    };
    if (entry.code != CachedVerdictCode::None && entry.databaseVersion == d.DatabaseVersion()) {
        if (entry.code != CachedVerdictCode::BeingScanned) return fromCode(entry.code);
        for (int poll = 0; poll < d.options.beingScannedPolls; ++poll) {
            std::this_thread::sleep_for(d.options.beingScannedPause);
            entry = LookupScanCache(request.path, state);
            if (entry.code != CachedVerdictCode::BeingScanned) return fromCode(entry.code);
        }
        return {};
    }
    // A detection is recorded once the filter has the verdict: the open waits for no
    // database.
    FileDecision decision;
    decision.verdict = VerdictOf(ScanFileOnAccess(request.fd, request.path, request.processId,
                                                  state, request.cleanup, &decision.then));
    return decision;
}

ProcessImageScanResult OnAccessScanner::ScanProcessImage(const std::u16string& path,
                                                         uint32_t processId) {
    platform::UniqueFd fd(::open(platform::ToUtf8(path).c_str(),
                                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return ScanProcessImage(fd.Get(), path, processId, true, nullptr);
}

ProcessImageScanResult OnAccessScanner::ScanProcessImage(int fd, const std::u16string& path,
                                                         uint32_t processId, bool named,
                                                         std::function<void()>* report) {
    Impl& d = *impl_;
    ProcessImageScanResult result;
    result.path = path;
    // A name that is not this file's here decides nothing: no rule by name applies to it.
    const std::u16string ruled = named ? path : std::u16string();
    std::shared_ptr<Umbrane::IUmbrane> engine = d.options.engine ? d.options.engine() : nullptr;
    if (!engine) return result;
    if (d.PathExcluded(ruled)) {
        result.code = 1;
        return result;
    }
    std::optional<FileState> state = fd >= 0 ? d.cache.Snapshot(fd) : std::nullopt;
    const ScanCacheEntry entry = LookupScanCache(ruled, state);
    // A clean record of any signature set will do here, and one being scanned too.
    if (entry.code == CachedVerdictCode::BeingScanned || entry.code == CachedVerdictCode::Clean) {
        result.code = 1;
        return result;
    }
    if (fd < 0) return result;
    const int32_t version = d.DatabaseVersion();
    if (state) d.cache.Add(*state, CachedVerdictCode::BeingScanned, version);
    result.threatName = u"undefined";
    EngineOutcome outcome = d.Scan(*engine, fd, Umbrane::ScanFlags::kKnownThreatRules, state);
    if (outcome.answered) {
        switch (outcome.level) {
            case 0: result.code = 4; break;
            case 1: result.code = 1; break;
            case 2:
                result.md5 = outcome.md5;
                // An excluded detection keeps code 4 and is cached as clean.
                if (!d.ContentExcluded(outcome)) {
                    result.threatName = outcome.threat;
                    result.code = 2;
                }
                break;
            case 3: result.code = 3; break;
            default: result.code = 0; break;
        }
    }
    if (state) {
        if (result.code == 1 || result.code == 4) {
            d.cache.Add(*state, CachedVerdictCode::Clean, version);
        } else {
            d.cache.Remove(*state);
        }
    }
    if (result.code != 2) return result;
    if (report == nullptr) {
        d.ReportDetection(path, outcome, processId, false, std::nullopt, fd, std::nullopt, named);
        return result;
    }
    // The file judged, held for the report, which comes once the process is ended.
    auto judged = std::make_shared<platform::UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    *report = [&d, path, outcome, processId, named, judged] {
        d.ReportDetection(path, outcome, processId, false, std::nullopt, judged->Get(),
                          std::nullopt, named);
    };
    return result;
}

}  // namespace Velnor::Protection
