#include "velnor/judging/file_judge.h"

#include <fcntl.h>
#include <limits.h>

#include <algorithm>
#include <chrono>

#include "platform/file_identity.h"
#include "platform/text.h"
#include "velnor/judging/cloud_verdicts.h"
#include "velnor/judging/exclusions.h"
#include "velnor/judging/file_open.h"
#include "velnor/judging/verdict_caches.h"
#include "velnor/engine/hash_algorithm.h"
#include "velnor/reports/timing_logs.h"
#include "engine_results.h"
#include "engine_scan.h"
#include "named_mounts.h"

namespace Velnor::Judging {

using platform::com::ComPtr;

namespace {

// Whether the judged file's name reaches it in the service's own namespace: asked at most
// once a judgement, and only once a rule's text matched the name.
class NameOfFile {
  public:
    explicit NameOfFile(const JudgedFile& file) : file_(file) {}
    const std::u16string& Text() const { return file_.name.Get(); }
    bool ReachesFile() {
        if (!asked_) {
            asked_ = true;
            reaches_ =
                !Text().empty() && platform::NameReachesFile(file_.fd, platform::ToUtf8(Text()));
        }
        return reaches_;
    }

  private:
    const JudgedFile& file_;
    bool asked_ = false;
    bool reaches_ = false;
};

Judgement Decided(Judgement judgement, FileVerdict verdict, DecidedBy by) {
    judgement.verdict = verdict;
    judgement.decidedBy = by;
    judgement.mayRemember = false;
    return judgement;
}

bool RealTime(Occasion occasion) {
    return occasion == Occasion::Open || occasion == Occasion::WrittenClose;
}

bool OnlyRootWrites(const struct statx& status) {
    return (status.stx_mask & (STATX_UID | STATX_MODE)) == (STATX_UID | STATX_MODE) &&
           platform::OnlyRootCanWrite(status.stx_uid, status.stx_mode);
}

}  // namespace

// ---- The record a waiting file gets when the cloud answers ----------------------------------

AwaitedFile::AwaitedFile(ScanCache* cache, std::optional<FileState> state, platform::UniqueFd held,
                         int32_t databaseVersion)
    : cache_(cache), state_(std::move(state)), held_(std::move(held)), databaseVersion_(databaseVersion) {}

void AwaitedFile::Settle(VerdictFiles::CachedVerdictCode code) {
    if (cache_ == nullptr || !state_) return;
    // The answer is about the content scanned: it is kept for the file as it was then (a
    // record of an older state answers nothing), and only while nobody else can change it.
    struct statx now {};
    const bool keep = (code == VerdictFiles::CachedVerdictCode::Clean ||
                       code == VerdictFiles::CachedVerdictCode::Trusted) &&
                      held_ && StatDescriptor(held_.Get(), now) &&
                      FileJudge::NobodyElseWrites(held_.Get(), now);
    if (keep) {
        cache_->Add(*state_, code, databaseVersion_);
    } else {
        cache_->Remove(*state_);
    }
}

void RecordToConfirm::Confirm(std::optional<bool> unwritten, int fd) const {
    if (cache == nullptr) return;
    if (!unwritten) unwritten = fd >= 0 && platform::WritersOf(fd) == platform::Writers::None;
    if (*unwritten) return;
    try {
        cache->Remove(state);
    } catch (const std::exception&) {
        // A cache that cannot be written keeps no record either.
    }
}

// ---- The judge ---------------------------------------------------------------------------

struct FileJudge::Impl {
    Seams::ServiceSite site;  // its references are the host's; the folders are filled at start-up
    FileJudgeOptions options;
    mutable NamedMounts mounts;

    Impl(const Seams::ServiceSite& s, FileJudgeOptions o)
        : site(s), options(std::move(o)), mounts(options.productFolders, options.mountTable) {
        if (!options.fileTypes)
            options.fileTypes = std::make_shared<const Umbrane::FileTypeTable>(Umbrane::FileTypeTable::Build());
    }

    int32_t Version() const { return options.databaseVersion ? options.databaseVersion() : 0; }

    void Log(const std::string& line) const {
        if (site.log) site.log(line);
    }

    // ---- 1. Names ----

    // Whether a rule may name the file: a name at hand is tried whatever its mount.
    bool MayBeNamed(const JudgedFile& file) const {
        if (file.name.Known() || (file.status.stx_mask & STATX_MNT_ID) == 0) return true;
        return mounts.MayName(file.status.stx_mnt_id, site.paths.dataFolder,
                              options.exclusions ? options.exclusions->Snapshot() : nullptr);
    }

    bool UnderProductFolder(std::u16string_view name) const {
        bool under = IsUnderFolder(name, site.paths.dataFolder);
        for (const std::u16string& folder : options.productFolders) under = under || IsUnderFolder(name, folder);
        return under;
    }
    bool InProductFolder(NameOfFile& name) const { return UnderProductFolder(name.Text()) && name.ReachesFile(); }
    bool PathExcluded(NameOfFile& name) const {
        return options.exclusions && options.exclusions->ExcludesPath(name.Text()) && name.ReachesFile();
    }
    // A restore's pin: its path, reached, holding its content. The MD5 is read from the
    // descriptor only where a pin names this path with this size.
    bool Pinned(NameOfFile& name, const JudgedFile& file, Judgement& judgement) const {
        if (!options.exclusions || !options.exclusions->RestoredAt(name.Text(), judgement.size) ||
            !name.ReachesFile())
            return false;
        judgement.md5 = Velnor::Service::ComputeMd5OfOpenFile(site.engineLibrary, file.fd).value_or(u"");
        return options.exclusions->ExcludesRestored(name.Text(), judgement.size, judgement.md5);
    }

    // ---- 2. What is not scanned ----

    static bool OverSizeLimit(const ScanOptions& settings, int64_t size) {
        return settings.maxFileSizeKb > 0 && (size >> 10) > settings.maxFileSizeKb;
    }
    // The type test reads the name's extension: a file of no listed type was left out by its
    // name. One whose name the caller does not know is scanned whatever its type; where the
    // list asks for every type, no name is read.
    static bool LeftOutByType(const ScanOptions& settings, const JudgedFile& file) {
        return settings.fileTypes && !EveryTypeToScan(*settings.fileTypes) && !file.name.Get().empty() &&
               !IsTypeToScan(*settings.fileTypes, file.name.Get(), file.fd);
    }

    // ---- 3. The scan cache ----

    std::optional<FileState> StateOf(const JudgedFile& file) const {
        if (options.scanCache == nullptr) return std::nullopt;
        try {
            return options.scanCache->Snapshot(file.fd, file.status, file.statusTakenAt);
        } catch (const std::exception& error) {
            Log(std::string("The scan cache cannot be used: ") + error.what());
            return std::nullopt;
        }
    }
    ScanCacheEntry Lookup(const FileState& state) const {
        try {
            return options.scanCache->Lookup(state);
        } catch (const std::exception& error) {
            Log(std::string("The scan cache cannot be used: ") + error.what());
            return {};
        }
    }
    ScanCacheEntry WaitWhileBeingScanned(const FileState& state) const {
        try {
            return options.scanCache->WaitWhileBeingScanned(state, options.beingScannedWait);
        } catch (const std::exception& error) {
            Log(std::string("The scan cache cannot be used: ") + error.what());
            return {};
        }
    }
    void Mark(const std::optional<FileState>& state, VerdictFiles::CachedVerdictCode code) const {
        if (!state || options.scanCache == nullptr) return;
        try {
            options.scanCache->Add(*state, code, Version());
        } catch (const std::exception& error) {
            Log(std::string("The scan cache cannot be used: ") + error.what());
        }
    }

    // The answer a record gives, or nothing when the file is to be scanned. A real-time
    // open takes records of the current set and waits a little for a scan under way (its
    // end wakes the wait); a process image takes a clean record of any set, and one under
    // way, as no reason to end the program.
    std::optional<Judgement> FromRecord(const JudgedFile& file, const Asker& asker,
                                        const FileState& state, Judgement judgement) const {
        const bool image = asker.occasion == Occasion::ProcessImage;
        ScanCacheEntry entry = Lookup(state);
        if (!image && entry.code != VerdictFiles::CachedVerdictCode::None &&
            entry.databaseVersion != Version())
            return std::nullopt;
        if (!image && entry.code == VerdictFiles::CachedVerdictCode::BeingScanned) {
            entry = WaitWhileBeingScanned(state);
            if (entry.code == VerdictFiles::CachedVerdictCode::BeingScanned)
                return Decided(judgement, FileVerdict::NotScanned, DecidedBy::BeingScanned);
            if (entry.code != VerdictFiles::CachedVerdictCode::None &&
                entry.databaseVersion != Version())
                return std::nullopt;
        }
        judgement.decidedBy = DecidedBy::ScanCache;
        switch (entry.code) {
            case VerdictFiles::CachedVerdictCode::BeingScanned:
                return Decided(judgement, FileVerdict::NotScanned, DecidedBy::BeingScanned);
            case VerdictFiles::CachedVerdictCode::Infected:
                if (image) return std::nullopt;
                judgement.verdict = FileVerdict::Infected;
                return judgement;
            case VerdictFiles::CachedVerdictCode::AwaitingCloud:
                if (image) return std::nullopt;
                judgement.verdict = FileVerdict::Suspicious;
                return judgement;
            case VerdictFiles::CachedVerdictCode::Clean:
            case VerdictFiles::CachedVerdictCode::Trusted:
                if (image && entry.code != VerdictFiles::CachedVerdictCode::Clean)
                    return std::nullopt;
                // A record stands for the file only while nobody else could have changed it.
                if (!FileJudge::NobodyElseWrites(file.fd, file.status)) return std::nullopt;
                judgement.verdict = entry.code == VerdictFiles::CachedVerdictCode::Clean
                                        ? FileVerdict::Clean
                                        : FileVerdict::Trusted;
                judgement.mayRemember = true;
                return judgement;
            default:
                return std::nullopt;
        }
    }

    // ---- 4. The engine ----

    uint32_t FlagsFor(Occasion occasion, const ScanOptions& settings) const {
        uint32_t flags = Umbrane::ScanFlags::kKnownThreatRules;
        switch (occasion) {
            case Occasion::Open:
            case Occasion::WrittenClose:
                return flags | Umbrane::ScanFlags::kSuspiciousFileHeuristics;
            case Occasion::ProcessImage:
                return flags;
            case Occasion::OnDemand:
                if (settings.suspiciousScan) flags |= Umbrane::ScanFlags::kSuspiciousFileHeuristics;
                if (settings.archiveScan) flags |= Umbrane::ScanFlags::kArchives;
                return flags;
        }
        return flags;
    }

    ComPtr<Umbrane::IFileScanResult> Scan(Umbrane::IUmbrane& engine, const JudgedFile& file,
                                          const Asker& asker, uint32_t flags, int64_t size) const {
        const EngineRead read = asker.occasion == Occasion::OnDemand ? EngineRead::Descriptor : EngineRead::Bounded;
        // Timed only while the log is on: the line names the file, which is read for it.
        if (!RealTime(asker.occasion) || !options.timing || !options.timing->On()) {
            return ScanWithEngine(engine, file.fd, uint64_t(size), file.name, flags, read, options.engineWait,
                                  asker.bounds);
        }
        const DateTime started = Reports::TimingLogs::Now();
        const auto clockStarted = std::chrono::steady_clock::now();
        ComPtr<Umbrane::IFileScanResult> scanned =
            ScanWithEngine(engine, file.fd, uint64_t(size), file.name, flags, read, options.engineWait, asker.bounds);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - clockStarted).count();
        options.timing->FileScanned(file.name.Get(), started, seconds, size, asker.processId);
        return scanned;
    }

    // ---- 5. Content exclusions ----

    bool ContentExcluded(const std::u16string& md5, int64_t size) const {
        return options.exclusions && options.exclusions->ExcludesContent(md5, size);
    }
    bool ContentExcluded(Umbrane::IFileScanResult& result) const {
        uint64_t size = 0;
        return options.exclusions && SUCCEEDED(result.GetSize(&size)) &&
               ContentExcluded(Md5Of(result), int64_t(size));
    }

    // ---- 6. The cloud ----

    // The content's MD5: the one taken already or the engine's, else read through the
    // descriptor within the cloud's limits.
    std::u16string ContentMd5(Judgement& judgement, Umbrane::IFileScanResult& result, int fd,
                              const ScanOptions& settings) const {
        if (judgement.md5.empty()) {
            judgement.md5 = ContentMd5Of(site.engineLibrary, Md5Of(result), fd, judgement.size,
                                         {settings.maxFileSizeKb, settings.cloudHashLimitMb});
        }
        return judgement.md5;
    }
    VerdictFiles::CachedVerdictCode CloudVerdict(const std::u16string& md5) const {
        return CloudVerdictOf(options.hashVerdicts, md5, site.log);
    }
    // Whether the content goes to the cloud: within its limits, of a kind it judges, and not
    // vouched for by a trusted signer.
    bool CloudEligible(const Judgement& judgement, int fd, const ScanOptions& settings,
                       const std::shared_ptr<Umbrane::IUmbrane>& engine) const {
        return !judgement.md5.empty() &&
               ShouldScanFile(uint64_t(judgement.size), fd,
                              {settings.maxFileSizeKb, settings.cloudHashLimitMb},
                              EngineSignatureCheck(engine), *options.fileTypes);
    }

    // ---- 4 to 6: what the engine's answer makes of the file ----

    void Interpret(Umbrane::IFileScanResult& result, const JudgedFile& file, const Asker& asker,
                   const ScanOptions& settings, uint32_t flags, const std::shared_ptr<Umbrane::IUmbrane>& engine,
                   Judgement& judgement) const {
        int32_t level = 0;
        if (FAILED(result.GetStatus(&judgement.engineStatus)) || FAILED(result.GetLevel(&level))) {
            judgement.verdict = FileVerdict::Error;
            return;
        }
        int32_t hasInner = 0;
        if (SUCCEEDED(result.HasInnerResults(&hasInner)) && hasInner != 0) {
            // An archive: its infected members, less those whose content is excluded; a
            // holder whose own content is excluded (an archive an administrator named)
            // leaves all of them alone. The archive itself keeps no record.
            std::vector<InnerDetection> found = InfectedMembers(result, file.name.Get());
            if (ContentExcluded(result)) found.clear();
            std::erase_if(found, [&](const InnerDetection& member) { return ContentExcluded(member.md5, member.size); });
            judgement.md5 = Md5Of(result);
            judgement.verdict = found.empty() ? FileVerdict::Clean : FileVerdict::Infected;
            if (!found.empty()) judgement.threatName = found.front().threatName;
            judgement.inner = std::move(found);
            return;
        }
        const bool cloud = asker.occasion != Occasion::ProcessImage;
        switch (level) {
            case 0:
                // The engine could not read it: no verdict, nothing kept.
                judgement.verdict = FileVerdict::NotScanned;
                return;
            case 1: {
                judgement.verdict = FileVerdict::Clean;
                judgement.mayRemember = true;
                if (cloud && asker.cloudServer) {
                    const VerdictFiles::CachedVerdictCode known =
                        CloudVerdict(ContentMd5(judgement, result, file.fd, settings));
                    if (known == VerdictFiles::CachedVerdictCode::Infected) {
                        CloudInfected(judgement);
                        return;
                    }
                    // On demand, the cloud scan type 2 asks about the programs the engine
                    // calls clean too, unless the cloud has judged them already.
                    if (asker.occasion == Occasion::OnDemand && settings.cloudScanType == 2 &&
                        settings.suspiciousScan &&
                        (known == VerdictFiles::CachedVerdictCode::None ||
                         known == VerdictFiles::CachedVerdictCode::ScannedNoVerdict) &&
                        CloudEligible(judgement, file.fd, settings, engine)) {
                        judgement.verdict = FileVerdict::Suspicious;
                        judgement.mayRemember = false;
                        judgement.cloudWait = true;
                        return;
                    }
                }
                // An archive whose members were not looked at is no clean file to a scan
                // that could have looked.
                int32_t kind = 0;
                if (asker.occasion == Occasion::OnDemand && (flags & Umbrane::ScanFlags::kArchives) == 0 &&
                    SUCCEEDED(result.GetFileKind(&kind)) && kind == 4)
                    judgement.mayRemember = false;
                return;
            }
            case 2:
                if (ContentExcluded(result)) {
                    judgement = Decided(judgement, FileVerdict::Excluded, DecidedBy::ContentExclusion);
                    return;
                }
                judgement.md5 = Md5Of(result);
                judgement.threatName = ThreatNameOf(result);
                if (judgement.threatName.empty()) judgement.threatName = u"Undefined";
                judgement.verdict = FileVerdict::Infected;
                return;
            case 3: {
                if (ContentExcluded(result)) {
                    judgement = Decided(judgement, FileVerdict::Excluded, DecidedBy::ContentExclusion);
                    return;
                }
                judgement.verdict = FileVerdict::Suspicious;
                judgement.threatName = ThreatNameOf(result);
                if (!cloud) {
                    judgement.md5 = Md5Of(result);
                    return;
                }
                switch (CloudVerdict(ContentMd5(judgement, result, file.fd, settings))) {
                    case VerdictFiles::CachedVerdictCode::Clean:
                        judgement.verdict = FileVerdict::Clean;
                        judgement.mayRemember = true;
                        return;
                    case VerdictFiles::CachedVerdictCode::Infected:
                        CloudInfected(judgement);
                        return;
                    case VerdictFiles::CachedVerdictCode::Trusted:
                        judgement.verdict = FileVerdict::Trusted;
                        judgement.mayRemember = true;
                        return;
                    default:
                        // On demand a file waits whenever suspicious files go to the cloud (a
                        // task without a cloud server counts it unjudged); in real time only
                        // when a server is there to ask.
                        judgement.cloudWait = settings.suspiciousScan &&
                                              (asker.occasion == Occasion::OnDemand || asker.cloudServer) &&
                                              CloudEligible(judgement, file.fd, settings, engine);
                        return;
                }
            }
            case 4:
                judgement.verdict = FileVerdict::Trusted;
                judgement.mayRemember = true;
                return;
            default:
                judgement.verdict = FileVerdict::Error;
                return;
        }
    }

    static void CloudInfected(Judgement& judgement) {
        judgement.verdict = FileVerdict::Infected;
        judgement.mayRemember = false;
        judgement.cloudNamed = true;
    }

    // ---- 7. The record ----

    void Record(const JudgedFile& file, const Asker& asker, const std::optional<FileState>& state,
                Judgement& judgement) const {
        if (judgement.cloudWait) {
            // Real time keeps "being scanned" until the answer; a task's file waits without.
            if (!RealTime(asker.occasion)) Mark(state, VerdictFiles::CachedVerdictCode::None);
            // The file is held for the answer only where a record could be kept for it.
            platform::UniqueFd held;
            if (state && platform::OnlyRootCanWrite(file.status.stx_uid, file.status.stx_mode))
                held.Reset(::fcntl(file.fd, F_DUPFD_CLOEXEC, 0));
            judgement.awaited =
                std::make_shared<AwaitedFile>(options.scanCache, state, std::move(held), Version());
            return;
        }
        // Where the caller looks for writers after its answer, that look decides (one look
        // less on the opener's wait); the owner and mode rule holds here.
        const bool looksAfter = asker.looksForWritersAfter && options.scanCache != nullptr;
        const bool keep = judgement.mayRemember && judgement.inner.empty() &&
                          (judgement.verdict == FileVerdict::Clean ||
                           judgement.verdict == FileVerdict::Trusted) &&
                          state &&
                          (looksAfter ? OnlyRootWrites(file.status)
                                      : FileJudge::NobodyElseWrites(file.fd, file.status));
        if (!keep) {
            Mark(state, VerdictFiles::CachedVerdictCode::None);
            return;
        }
        Mark(state, judgement.verdict == FileVerdict::Clean
                        ? VerdictFiles::CachedVerdictCode::Clean
                        : VerdictFiles::CachedVerdictCode::Trusted);
        judgement.recorded = true;
        if (looksAfter) judgement.toConfirm = RecordToConfirm{options.scanCache, *state};
    }
};

FileJudge::FileJudge(const Seams::ServiceSite& site, FileJudgeOptions options)
    : impl_(std::make_unique<Impl>(site, std::move(options))) {}

FileJudge::~FileJudge() = default;

ScanOptions FileJudge::Options() const {
    return impl_->options.scanOptions ? impl_->options.scanOptions() : ScanOptions{};
}

bool FileJudge::ProductFolder(int at, const char* entry, const std::u16string&) const {
    platform::UniqueFd folder(::openat(at, entry, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    // The product's folders as they are now (a data folder made again is another folder).
    std::vector<std::pair<uint64_t, uint64_t>> product;
    const auto add = [&](const std::u16string& path) {
        const platform::UniqueFd opened(
            ::open(platform::ToUtf8(path).c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (const std::optional<platform::FileIdentity> id = platform::IdentityOf(opened.Get()))
            product.emplace_back(id->device, id->inode);
    };
    add(impl_->site.paths.dataFolder);
    for (const std::u16string& path : impl_->options.productFolders) add(path);
    // A walk asks of each folder it enters, below one it asked of already: the folder itself
    // is enough. A path named from outside may name a folder deep inside one: its ancestors
    // are asked too, up to the root (a path is at most PATH_MAX long, so are its levels).
    const int levels = at == AT_FDCWD ? PATH_MAX / 2 : 1;
    std::optional<platform::FileIdentity> here = platform::IdentityOf(folder.Get());
    for (int level = 0; here && level < levels; ++level) {
        if (std::find(product.begin(), product.end(), std::pair(here->device, here->inode)) != product.end())
            return true;
        platform::UniqueFd up(::openat(folder.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        const std::optional<platform::FileIdentity> above = platform::IdentityOf(up.Get());
        if (!above || (above->device == here->device && above->inode == here->inode)) return false;
        folder = std::move(up);
        here = above;
    }
    return false;
}

bool FileJudge::NobodyElseWrites(int fd, const struct statx& status) {
    return OnlyRootWrites(status) && platform::WritersOf(fd) == platform::Writers::None;
}

Judgement FileJudge::Judge(const JudgedFile& file, const Asker& asker, const ScanOptions& settings) const {
    const Impl& d = *impl_;
    Judgement judgement;
    judgement.size = int64_t(file.status.stx_size);

    if (d.MayBeNamed(file)) {
        NameOfFile name(file);
        if (d.InProductFolder(name))
            return Decided(judgement, FileVerdict::Excluded, DecidedBy::ProductFolder);
        if (d.PathExcluded(name))
            return Decided(judgement, FileVerdict::Excluded, DecidedBy::PathExclusion);
        if (d.Pinned(name, file, judgement))
            return Decided(judgement, FileVerdict::Excluded, DecidedBy::RestorePin);
    }

    if (asker.occasion != Occasion::OnDemand && Impl::OverSizeLimit(settings, judgement.size))
        return Decided(judgement, FileVerdict::NotScanned, DecidedBy::SizeLimit);
    if (asker.occasion != Occasion::ProcessImage && Impl::LeftOutByType(settings, file))
        return Decided(judgement, FileVerdict::NotScanned, DecidedBy::FileType);

    const std::optional<FileState> state = d.StateOf(file);
    if (state && (asker.occasion == Occasion::Open || asker.occasion == Occasion::ProcessImage)) {
        if (std::optional<Judgement> known = d.FromRecord(file, asker, *state, judgement)) return *known;
    }

    std::shared_ptr<Umbrane::IUmbrane> engine = d.options.engine ? d.options.engine() : nullptr;
    if (!engine) return Decided(judgement, FileVerdict::Error, DecidedBy::Engine);
    // "Being scanned" until the verdict is known, for the file as the descriptor shows it.
    d.Mark(state, VerdictFiles::CachedVerdictCode::BeingScanned);
    const uint32_t flags = d.FlagsFor(asker.occasion, settings);
    const ComPtr<Umbrane::IFileScanResult> scanned = d.Scan(*engine, file, asker, flags, judgement.size);
    if (!scanned) {
        judgement.verdict = FileVerdict::Error;
    } else {
        d.Interpret(*scanned, file, asker, settings, flags, engine, judgement);
    }
    d.Record(file, asker, state, judgement);
    return judgement;
}

}  // namespace Velnor::Judging
