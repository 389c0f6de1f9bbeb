#include "velnor/cloud/updater.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cinttypes>
#include <cstdio>

#include "kestrin/encoding.h"
#include "platform/com/bstr.h"
#include "platform/com/com.h"
#include "platform/sevenzip/archive.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "umbrane/patch.h"
#include "velnor/cloud/package_signature.h"

extern char** environ;

namespace Velnor::Cloud {
namespace {

using namespace std::chrono_literals;

constexpr char kUpdaterProgram[] = "Velnor.DummyUpdater";

bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsPlainFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool MakeFolder(const std::string& path) {
    return ::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && IsFolder(path));
}

// Moves the signature files of folder into the staging folder; other names stay behind.
// The count moved, or -1 on a failure.
int StageSignatureFiles(const UpdateFolders& folders, const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return -1;
    int moved = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string path = folder + "/" + name;
        if (!IsSignatureFileName(name) || !IsPlainFile(path)) continue;
        if (!StageFile(folders, path, name)) {
            moved = -1;
            break;
        }
        ++moved;
    }
    ::closedir(dir);
    return moved;
}

// True when folder holds exactly one entry, the folder name.
bool HoldsOnly(const std::string& folder, const std::string& name) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    int entries = 0;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view entryName = entry->d_name;
        if (entryName == "." || entryName == "..") continue;
        ++entries;
        found = found || entryName == name;
    }
    ::closedir(dir);
    return entries == 1 && found && IsFolder(folder + "/" + name);
}

// Starts the unpacked program's updater in its own folder; the run does not wait for it, a
// thread of its own collects its exit.
bool StartUpdater(const std::string& folder) {
    const std::string program = folder + "/" + kUpdaterProgram;
    // The signature covers the bytes, not the mode the archive gave the file.
    if (!IsPlainFile(program) || ::chmod(program.c_str(), 0700) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

std::string HostOf(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        return authority.substr(1, close == std::string::npos ? close : close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

bool IsSignatureFileName(std::string_view name) {
    if (name.size() != 7 && name.size() != 11) return false;
    const std::string_view stem = name.substr(0, 3);
    if (stem != "gms" && stem != "gbs" && stem != "pes" && stem != "uas") return false;
    for (size_t i = 3; i + 4 < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return name.substr(name.size() - 4) == ".cdb";
}

bool IsConnected(const std::u16string& baseUrl) {
    const std::string host = HostOf(platform::ToUtf8(baseUrl));
    in_addr v4{};
    in6_addr v6{};
    if (host == "localhost" || (inet_pton(AF_INET, host.c_str(), &v4) == 1 &&
                                (ntohl(v4.s_addr) >> 24) == 127) ||
        (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)))
        return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool connected = false;
    for (ifaddrs* item = list; item != nullptr && !connected; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || (item->ifa_flags & IFF_LOOPBACK) != 0 ||
            (item->ifa_flags & IFF_UP) == 0 || (item->ifa_flags & IFF_RUNNING) == 0)
            continue;
        const int family = item->ifa_addr->sa_family;
        connected = family == AF_INET || family == AF_INET6;
    }
    freeifaddrs(list);
    return connected;
}

std::string SinglePackageUrl(const std::u16string& baseUrl, int64_t version, int32_t kind,
                             int32_t operatingSystem, int32_t channel) {
    char tail[160];
    std::snprintf(tail, sizeof tail,
                  "/api/Services/V1/%" PRId64 "/%d/%d/%d?architecture=%d&appType=%d&lang=%s",
                  version, kind, operatingSystem, channel, 2, 2, "en");
    return platform::ToUtf8(baseUrl) + tail;
}

Updater::Updater(UpdateHost& host, SwapOptions swap) : host_(host), swap_(std::move(swap)) {
    folders_ = {host.SignatureFolder(), host.UpdatesFolder()};
}

Updater::~Updater() { Stop(); }

bool Updater::RecoverAtStartup(UpdateHost& host) {
    const UpdateFolders folders{host.SignatureFolder(), host.UpdatesFolder()};
    const bool present = RecoverSignatureSwap(folders);
    RemoveTree(folders.Work());
    ::unlink(folders.Package().c_str());
    ::unlink((folders.Package() + ".download").c_str());
    return present;
}

void Updater::Start() {
    if (checkThread_.joinable()) return;
    checkThread_ = std::thread([this] {
        ServeRequests(checkEvent_, [this] {
            if (CheckUpdate().Any()) {
                updateAvailable_ = true;
                host_.SendUpdateAvailable();
            }
        });
    });
    applyThread_ = std::thread([this] { ServeRequests(applyEvent_, [this] { ApplyUpdate(); }); });
}

void Updater::Stop() {
    if (checkThread_.joinable()) checkThread_.join();
    if (applyThread_.joinable()) applyThread_.join();
}

bool Updater::Stopping() { return host_.StopEvent().Wait(0ms); }

bool Updater::Cancelled() { return stopRequested_ || Stopping(); }

void Updater::RequestStop() {
    if (!inProgress_) return;
    stopHeld_ = true;
    stopRequested_ = true;
}

bool Updater::RequestUnaskedApply() {
    if (stopHeld_) return false;
    applyEvent_.Set();
    return true;
}

void Updater::ServeRequests(platform::Event& request, const std::function<void()>& work) {
    // The stop comes first, so a stop and a request at once end the thread.
    const std::array<platform::Waitable, 2> waits{host_.StopEvent().AsWaitable(),
                                                  request.AsWaitable()};
    for (;;) {
        const int index = platform::WaitAny(waits);
        if (index == 0 || index == platform::kWaitFailed) return;
        request.Reset();
        work();
    }
}

void Updater::RequestCheck() {
    if (inProgress_) {
        BroadcastUpdateProgress(1, 1, 1.0, progress_);
    } else {
        checkEvent_.Set();
    }
}

double Updater::BroadcastUpdateProgress(double done, double total, double last,
                                        double explicitValue) {
    double value = last;
    auto send = [this](double percent) {
        if (std::isnan(percent)) percent = 0;
        host_.SendUpdateProgress(std::max(3, static_cast<int32_t>(std::clamp(percent, -1e9, 1e9))));
    };
    // Percentages below 3 are sent as 3; a NaN counts as given.
    if (explicitValue != 0 || std::isnan(explicitValue)) {
        send(explicitValue);
        value = explicitValue;
    }
    if (total != 0) {
        const double each = static_cast<double>(static_cast<uint64_t>(done * 100) /
                                                static_cast<uint64_t>(total));
        if (each - last >= 1.0) {
            send(explicitValue != 0 ? explicitValue : each);
            value = each;
        }
    }
    return value;
}

void Updater::NoUpdate() {
    updateAvailable_ = false;
    host_.SendNoUpdate();
    ++told_;
}

void Updater::SendFailed() {
    host_.SendUpdateFailed();
    ++told_;
}

void Updater::Applied(const ServiceSystemInfoRequest& info) {
    host_.StoreUpdateInfo(info);
    ++told_;
}

Updater::Road Updater::Fail() {
    SendFailed();
    failed_ = true;
    return Road::Failed;
}

std::optional<EngineVersions> Updater::WaitForEngine(const UpdateSettings& settings) {
    // The engine reports its versions when it loads; a check without any asks with 0
    // once the wait is over, and a stop ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + settings.engineWait;
    const std::array<platform::Waitable, 1> stop{host_.StopEvent().AsWaitable()};
    for (;;) {
        const EngineVersions versions = host_.Versions();
        if (versions.gms != 0 || std::chrono::steady_clock::now() >= deadline) return versions;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (platform::WaitAny(stop, std::clamp(left, 0ms, 500ms)) == 0) return std::nullopt;
    }
}

UpdateCheckResult Updater::CheckUpdate() { return Check(host_.Settings()); }

UpdateCheckResult Updater::Check(const UpdateSettings& settings) {
    if (host_.EngineReloading()) {
        host_.SendUpdateProgress(100);
        return {};
    }
    const std::optional<EngineVersions> versions = WaitForEngine(settings);
    if (!versions) return {};
    // Without the engine's versions every answer would look like an update of a set that
    // is not there: only a complete database can help then.
    const bool full = versions->gms == 0;
    if (full) host_.Log("No signature database is loaded: the update check asks for a complete one");
    try {
        const std::optional<CheckAnswer> answer = Ask(settings, *versions, full);
        if (!answer) return {};
        UpdateCheckResult result;
        if (full) {
            result = DecideFullDatabase(*answer);
        } else {
            host_.StoreCloudScanSettings(answer->cloudScanHashMB, answer->cloudScanFileMB,
                                         answer->cloudScanType);
            result = Decide(*answer, versions->gms);
        }
        if (result.Any()) {
            updateAvailable_ = true;
            return result;
        }
        NoUpdate();
        return {};
    } catch (const std::exception&) {
        SendFailed();
        return {};
    }
}

std::optional<CheckAnswer> Updater::Ask(const UpdateSettings& settings,
                                        const EngineVersions& versions, bool full) {
    if (!IsConnected(settings.baseUrl)) {
        SendFailed();
        return std::nullopt;
    }
    const CheckRequestFacts facts{settings.deviceUniqueId, settings.operatingSystem,
                                  settings.updateChannel,  versions.gms,
                                  versions.gbs,            versions.pes,
                                  versions.uas,            settings.products};
    Kestrin::Net::TransferLimits limits = settings.transfer;
    limits.maxBodyBytes = settings.maxAnswerBytes;
    limits.cancelled = [this] { return Stopping(); };
    Kestrin::Net::HttpRequest request(settings.tls, limits);
    request.SetUrl(platform::ToUtf8(settings.baseUrl) +
                   (full ? "/api/Services/V4/CheckFullDatabaseUpdate" : "/api/Services/V4/CheckUpdate"));
    request.SetTimeout(full ? 15 : 25);
    request.SendJson(BuildCheckBody(facts, full));
    // Only a whole 2xx answer is an answer; an error page is a failed check.
    std::optional<CheckAnswer> answer;
    if (request.Succeeded()) answer = ParseCheckAnswer(request.ResponseBody());
    if (!answer) SendFailed();
    return answer;
}

void Updater::CheckFullDatabaseUpdate() {
    if (host_.EngineReloading()) {
        host_.SendUpdateProgress(100);
        return;
    }
    // An update run like any other while it lasts: a client's stop ends its download, and a
    // check asked meanwhile repeats its progress.
    if (inProgress_.exchange(true)) return;
    stopRequested_ = false;
    progress_ = 0;
    const UpdateSettings settings = host_.Settings();
    try {
        const std::optional<CheckAnswer> answer = Ask(settings, host_.Versions(), true);
        if (answer && answer->fullDatabase) {
            updateAvailable_ = true;
            const UpdateCheckResult result = DecideFullDatabase(*answer);
            RemoveTree(folders_.Work());
            if (!host_.EngineReloading() && DownloadFullDatabase(result, settings) == Road::Staged)
                CommitSignatureSet(result);
            RemoveTree(folders_.Work());
            ::unlink(folders_.Package().c_str());
        }
        // A download that failed or was stopped has said so (event 27); one that came has
        // its event 24. Only an answer without a database is no update.
        if (answer && !answer->fullDatabase) NoUpdate();
    } catch (const std::exception&) {
        SendFailed();
    }
    stopRequested_ = false;
    inProgress_ = false;
}

bool Updater::ApplyUpdate() {
    if (inProgress_.exchange(true)) {
        BroadcastUpdateProgress(1, 1, 1.0, progress_);
        return false;
    }
    failed_ = false;
    stopRequested_ = false;
    progress_ = 0;
    const UpdateSettings settings = host_.Settings();
    // Each run starts from an empty work area: nothing of an earlier run is taken up.
    RemoveTree(folders_.Work());
    RemoveTree(folders_.Staged());
    ::unlink(folders_.Package().c_str());

    bool applied = false;
    const uint64_t toldBefore = told_.load();
    const UpdateCheckResult result = Check(settings);
    if (result.Any()) {
        if (result.clearCache) host_.ClearCloudVerdicts();
        Road road;
        if (host_.EngineReloading()) {
            // A reload after an update is still going on: nothing to fetch now.
            NoUpdate();
            road = Road::Nothing;
        } else if (result.fullDatabase)
            road = DownloadFullDatabase(result, settings);
        else if (!result.consecutive || result.programUpdate)
            road = DownloadProgramUpdate(result, settings);
        else
            road = DownloadDatabasePatches(result, settings);
        if (road == Road::Staged) applied = CommitSignatureSet(result);
        if (road == Road::Handed) applied = true;
    }
    RemoveTree(folders_.Work());
    RemoveTree(folders_.Staged());
    ::unlink(folders_.Package().c_str());
    // Every run tells how it ended, so that whoever asked for it stops waiting: one that
    // neither failed nor put anything in place (the engine still loading the last update,
    // no patch to fetch) found nothing to apply. A stop of the service tells nothing.
    if (told_.load() == toldBefore && !Stopping()) NoUpdate();
    failed_ = false;
    stopRequested_ = false;
    updateAvailable_ = false;
    inProgress_ = false;
    host_.ReportProtectionStatus();
    host_.Log(applied ? "Update run ended: the update is in place"
                      : "Update run ended: nothing was applied");
    return applied;
}

bool Updater::Download(const std::string& url, const UpdateSettings& settings) {
    Kestrin::Net::TransferLimits limits = settings.transfer;
    limits.maxBodyBytes = settings.maxPackageBytes;
    limits.totalTimeout = settings.downloadTimeout;
    // A client's stop ends the transfer at once, as the service's stop does.
    limits.cancelled = [this] { return Cancelled(); };
    Kestrin::Net::HttpRequest request(settings.tls, limits);
    request.SetUrl(url);
    const bool done = request.DownloadTo(folders_.Package());
    if (stopRequested_) host_.Log("Update download stopped at a client's request");
    return done && !Cancelled();
}

bool Updater::Verified(const std::string& folder, PackageKind kind, int64_t version,
                       const UpdateSettings& settings) {
    if (VerifyPackage(folder, kind, version, settings.publisherKeyFile)) return true;
    host_.Log(std::string("Update package refused: it is not signed as the ") +
              (kind == PackageKind::Program ? "program" : "database") + " package of version " +
              std::to_string(version) + " with the publisher key " +
              (settings.publisherKeyFile.empty() ? std::string("(none set)")
                                                 : settings.publisherKeyFile));
    return false;
}

bool Updater::NewerThanRunning(const std::vector<int64_t>& versions, const char* what) {
    // Without a set any signed one helps; with one, going back to an older or the same set
    // (a replayed or stale answer) would undo detections: it is refused.
    int64_t previous = host_.Versions().gms;
    if (previous == 0) return true;
    for (const int64_t version : versions) {
        if (version <= previous) {
            host_.Log(std::string("Update package refused: the ") + what + " of version " +
                      std::to_string(version) + " is not newer than version " +
                      std::to_string(previous));
            return false;
        }
        previous = version;
    }
    return true;
}

bool Updater::ExtractPackage(const std::string& destination, const UpdateSettings& settings) {
    if (!MakeFolder(folders_.updates) || !MakeFolder(destination)) return false;
    SevenZipArchive::Settings archive;
    if (!settings.sevenZipLibrary.empty()) archive.libraryPath = settings.sevenZipLibrary;
    if (!settings.archivePassword.empty()) archive.password = settings.archivePassword;
    SevenZipArchive::ExtractLimits limits;
    limits.maxMembers = settings.maxExtractedMembers;
    limits.maxTotalBytes = settings.maxExtractedBytes;
    const SevenZipArchive::ExtractReport report = SevenZipArchive::ExtractArchive(
        SevenZipArchive::Format::kSevenZip, platform::FromUtf8(folders_.Package()),
        platform::FromUtf8(destination), archive, limits);
    return report.Complete();
}

bool Updater::ApplyPatchManifest(const std::string& source, const std::string& versionFolder,
                                 const std::string& output) {
    const Umbrane::CreateInstanceFunction create = host_.EngineFactory();
    if (create == nullptr) return false;
    platform::com::ComPtr<Umbrane::IPatch> patch;
    if (FAILED(create(&Umbrane::IPatch::kIid, &Umbrane::IPatch::kIid, patch.PutVoid())) || !patch)
        return false;
    int32_t from = 0, to = 0;
    return SUCCEEDED(patch->Load(
               platform::com::MakeBstr(platform::FromUtf8(versionFolder + "/patch.manifest")).get())) &&
           SUCCEEDED(patch->GetFromVersion(&from)) && SUCCEEDED(patch->GetToVersion(&to)) &&
           SUCCEEDED(patch->Apply(platform::com::MakeBstr(platform::FromUtf8(source)).get(),
                                  platform::com::MakeBstr(platform::FromUtf8(output)).get()));
}

Updater::Road Updater::DownloadProgramUpdate(const UpdateCheckResult& result,
                                             const UpdateSettings& settings) {
    const bool program = result.programUpdate;
    const int64_t version = program ? result.apiVersion : result.databaseVersion;
    // Only a build newer than the running one is ever taken, and only a newer set.
    if (program && version <= kProgramBuild) return Fail();
    if (!program && !NewerThanRunning({version}, "database")) return Fail();
    if (!Download(SinglePackageUrl(settings.baseUrl, version, program ? 2 : 1,
                                   settings.operatingSystem, settings.updateChannel),
                  settings))
        return Fail();
    if (program) {
        // The unpacked program runs only when it is signed as the build it was offered as,
        // with the key the suite was installed with; without a key nothing runs.
        RemoveTree(folders_.Program());
        const std::string packageFolder = folders_.Program() + "/" + std::to_string(version);
        if (!ExtractPackage(folders_.Program(), settings) ||
            !HoldsOnly(folders_.Program(), std::to_string(version)) ||
            !Verified(packageFolder, PackageKind::Program, version, settings) || Cancelled() ||
            !StartUpdater(packageFolder)) {
            RemoveTree(folders_.Program());
            return Fail();
        }
        ::unlink(folders_.Package().c_str());
        if (!failed_) {
            ServiceSystemInfoRequest info;
            info.ProgramVersion = static_cast<int32_t>(result.apiVersion);
            info.DatabaseVersion = host_.Versions().gms;
            info.DatabaseDate = result.databaseDate;
            info.ProgramDate = result.programDate;
            Applied(info);
        }
        return Road::Handed;
    }
    if (!ExtractPackage(folders_.Work(), settings)) return Fail();
    const std::string versionFolder = folders_.Work() + "/" + std::to_string(version);
    if (!IsFolder(versionFolder) ||
        !Verified(versionFolder, PackageKind::Database, version, settings))
        return Fail();
    if (IsPlainFile(versionFolder + "/patch.manifest")) {
        const std::string output = versionFolder + "/Output";
        if (!MakeFolder(output) || !StageCurrentSet(folders_) ||
            !ApplyPatchManifest(folders_.Staged(), versionFolder, output) ||
            StageSignatureFiles(folders_, output) < 0)
            return Fail();
    } else if (!StageEmptySet(folders_) || StageSignatureFiles(folders_, versionFolder) <= 0) {
        return Fail();
    }
    ::unlink(folders_.Package().c_str());
    return Road::Staged;
}

Updater::Road Updater::DownloadFullDatabase(const UpdateCheckResult& result,
                                            const UpdateSettings& settings) {
    if (!NewerThanRunning({result.databaseVersion}, "complete database")) return Fail();
    // The identifier comes from the answer: escaped, it stays one path segment.
    Kestrin::Net::HttpRequest escaper(settings.tls);
    const std::string url = platform::ToUtf8(settings.baseUrl) + "/api/Services/V3/" +
                            escaper.Escape(platform::ToUtf8(result.attachmentId)) +
                            "/Download";
    if (!Download(url, settings) || !ExtractPackage(folders_.Work(), settings)) return Fail();
    const std::string versionFolder =
        folders_.Work() + "/" + std::to_string(result.databaseVersion);
    if (!IsFolder(versionFolder) ||
        !Verified(versionFolder, PackageKind::Database, result.databaseVersion, settings) ||
        !StageEmptySet(folders_) || StageSignatureFiles(folders_, versionFolder) <= 0)
        return Fail();
    ::unlink(folders_.Package().c_str());
    return Road::Staged;
}

Updater::Road Updater::DownloadDatabasePatches(const UpdateCheckResult& result,
                                               const UpdateSettings& settings) {
    if (result.databaseVersions.empty()) return Road::Nothing;
    // Each link of the chain leads past the one before it, the first past the running set.
    if (!NewerThanRunning(result.databaseVersions, "patch chain")) return Fail();
    const double step =
        static_cast<double>(100u / (4u * static_cast<unsigned>(result.databaseVersions.size())));
    double p = step;
    // Every patch applies to the one staged copy of the current set, so each step finds
    // every file the previous steps left, changed or not.
    if (!StageCurrentSet(folders_)) return Fail();
    for (const int64_t version : result.databaseVersions) {
        if (Cancelled()) return Fail();
        progress_ = p;
        if (!Download(SinglePackageUrl(settings.baseUrl, version, 1, settings.operatingSystem,
                                       settings.updateChannel),
                      settings))
            return Fail();
        RemoveTree(folders_.Work());
        if (!ExtractPackage(folders_.Work(), settings)) return Fail();
        const std::string versionFolder = folders_.Work() + "/" + std::to_string(version);
        if (!IsFolder(versionFolder) ||
            !Verified(versionFolder, PackageKind::Database, version, settings))
            return Fail();
        const std::string output = versionFolder + "/Output";
        if (!MakeFolder(output)) return Fail();
        p += step;
        BroadcastUpdateProgress(1, 1, 1.0, p);
        progress_ = p;
        if (!ApplyPatchManifest(folders_.Staged(), versionFolder, output) ||
            StageSignatureFiles(folders_, output) < 0)
            return Fail();
        p += 2 * step;
        BroadcastUpdateProgress(1, 1, 1.0, p);
        p += step;
        progress_ = p;
        ::unlink(folders_.Package().c_str());
    }
    return Road::Staged;
}

bool Updater::CommitSignatureSet(const UpdateCheckResult& result) {
    // The staged set must load before it replaces anything; a run stopped by then leaves it.
    if (Cancelled() || !host_.TestSignatureSet(folders_.Staged())) {
        Fail();
        return false;
    }
    MakeFolder(folders_.signatures);
    if (!SwapSignatureFolders(folders_, [this] { return host_.ReloadEngine(); }, swap_)) {
        Fail();
        return false;
    }
    const EngineVersions versions = host_.Versions();
    ServiceSystemInfoRequest info;
    info.ProgramVersion = static_cast<int32_t>(kProgramBuild);
    info.DatabaseVersion = versions.gms;
    info.DatabaseDate = versions.gmsDate;
    info.ProgramDate = result.programDate;
    Applied(info);
    return true;
}

}  // namespace Velnor::Cloud
