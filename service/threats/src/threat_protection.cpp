#include "velnor/threats/threat_protection.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>

#include "platform/driver_daemon.h"
#include "platform/locations.h"
#include "platform/text.h"
#include "velnor/seams/driver_daemons.h"

namespace Velnor::Threats {

namespace {

QuarantineStore::Options StoreOptions(
    const Seams::ServiceSite& site,
    std::function<void(QuarantineStore::Step, const std::u16string&)> checkpoint) {
    QuarantineStore::Options options;
    options.log = site.log;
    options.checkpoint = std::move(checkpoint);
    // Settings "quarantineSizeLimitMb" and "quarantineUserShareMb", taken at each packing.
    options.budget = [site] {
        const std::shared_ptr<const Database::ServiceSettings> now = site.Settings();
        QuarantineStore::Budget budget;
        budget.total = now->quarantineSizeLimitMb << 20;
        budget.perUser = now->quarantineUserShareMb << 20;
        return budget;
    };
    return options;
}

// The parent of a process, or 0.
pid_t ParentOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("PPid:")) return static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
    }
    return 0;
}

// The service and its daemons: the runner that keeps the service (its parent, unless that
// is init), and each daemon by the readiness file it writes while it works, with the
// runner that keeps it when the service started it under one.
std::vector<pid_t> ServiceProcesses() {
    std::vector<pid_t> pids{::getpid()};
    const pid_t self = ::getpid();
    if (const pid_t parent = ::getppid(); parent > 1) pids.push_back(parent);
    for (Seams::DriverDaemon daemon : Seams::kDriverDaemons) {
        const pid_t pid = platform::drivers::ReadyPid(std::string(DriverDaemonName(daemon)));
        if (pid <= 0) continue;
        pids.push_back(pid);
        if (const pid_t keeper = ParentOf(pid); keeper > 1 && ParentOf(keeper) == self) {
            pids.push_back(keeper);
        }
    }
    return pids;
}

// A process that opened an infected file is ended when its own image scans infected: the
// process-image scan, whose detection of the image takes the real-time road.
ThreatActions::Options ActionOptions(const Seams::ServiceSite& site, ThreatActions::Options options,
                                     RealTimeDetections& detections) {
    if (!options.log) options.log = site.log;
    if (!options.protectedProcesses) options.protectedProcesses = ServiceProcesses;
    if (!options.quarantineOn) options.quarantineOn = site.quarantineEnabled;
    options.imageInfected = [&detections](const std::u16string& image, pid_t pid) {
        return detections.ScanProcessImage(image, uint32_t(pid)).code == 2;
    };
    return options;
}

}  // namespace

ThreatProtection::ThreatProtection(
    const Seams::ServiceSite& site, const Judging::FileJudge& judge, ThreatActions::Options options,
    std::function<void(QuarantineStore::Step, const std::u16string&)> checkpoint)
    : database_(site.database),
      log_(site.log),
      store_(site.database, site.paths.quarantineFolder, site.engineLibrary,
             StoreOptions(site, std::move(checkpoint))),
      detections_(site, judge, &actions_),
      actions_(store_, ActionOptions(site, std::move(options), detections_)) {}

void ThreatProtection::Start() {
    std::call_once(started_, [this] { actions_.ResumeRecovered(); });
}

namespace {

// The exclusion of one restored file, stored before the file appears and taken back when
// it does not come after all.
class RestoreExclusion final : public RestoreWatcher {
  public:
    RestoreExclusion(Database::ServiceDatabase& database, int32_t wayOfAdding,
                     const std::function<void()>& exclusionsChanged,
                     const std::function<void(std::string_view)>& log)
        : database_(database), wayOfAdding_(wayOfAdding), changed_(exclusionsChanged), log_(log) {}

    bool Coming(const RestoringFile& file) override {
        try {
            // The same exclusion stored already (a restore a crash cut short) is kept as it is.
            for (const WhiteListData& row : database_.GetWhiteList()) {
                if (row.Kind == kExclusionOfRestoredFile && row.FileName == file.path &&
                    row.Size == file.size && row.MD5Hash == file.md5) {
                    return InForce();
                }
            }
            // That path holding that content, and nothing else.
            WhiteListData row;
            row.Kind = kExclusionOfRestoredFile;
            row.FileName = file.path;
            row.Size = file.size;
            row.MD5Hash = file.md5;
            row.Date = static_cast<int64_t>(std::time(nullptr));
            row.WayOfAdding = wayOfAdding_;
            {
                Database::ServiceDatabase::WriteUnit unit(database_);
                added_ = Database::ServiceDatabase::InsertWhiteListEntry(row, unit.GetConnection());
            }
            return InForce();
        } catch (const std::exception& error) {
            Log(std::string("The exclusion of a restored file cannot be stored: ") + error.what());
            NotComing(file);
            return false;
        }
    }

    void NotComing(const RestoringFile&) override {
        if (!added_) return;
        try {
            database_.RemoveWhiteListEntry(*added_);
            added_.reset();
            if (changed_) changed_();
        } catch (const std::exception& error) {
            Log(std::string("The exclusion of a file not restored cannot be removed: ") +
                error.what());
        }
    }

  private:
    bool InForce() {
        if (changed_) changed_();
        return true;
    }
    void Log(const std::string& line) const {
        if (log_) log_(line);
    }

    Database::ServiceDatabase& database_;
    const int32_t wayOfAdding_;
    const std::function<void()>& changed_;
    const std::function<void(std::string_view)>& log_;
    std::optional<int32_t> added_;  // the row this restore stored
};

}  // namespace

bool ThreatProtection::RestoreItems(const std::vector<std::u16string>& ids, bool secondVariant,
                                    uid_t requester,
                                    const std::function<void()>& exclusionsChanged) {
    bool restored = false;
    for (const std::u16string& id : ids) {
        ::Quarantine row = database_.GetQuarantineById(id);
        if (row.Id.empty()) continue;
        RestoreExclusion exclusion(database_, secondVariant ? 0 : 2, exclusionsChanged, log_);
        if (store_.RestoreInPlace(row, requester, &exclusion)) restored = true;
    }
    return restored;
}

bool ThreatProtection::RestoreItem(const std::u16string& id, const std::u16string& folder,
                                   const std::optional<platform::UserIdentity>& actor,
                                   const std::function<void()>& exclusionsChanged) {
    RestoreExclusion exclusion(database_, 2, exclusionsChanged, log_);
    return store_.Restore(id, folder, actor, &exclusion);
}

void ThreatProtection::DeleteItem(const std::u16string& id) { store_.Delete(id); }

void ThreatProtection::DeleteAllItems() { store_.DeleteAll(); }

void ThreatProtection::QuarantineFile(uint64_t taskId, const ::Quarantine& record,
                                      int32_t killValue, bool killFlag,
                                      const std::optional<platform::UserIdentity>& actor) {
    DetectedFile file;
    file.taskId = taskId;
    file.id = record.Id;
    file.size = static_cast<uint64_t>(record.Size);
    file.path = record.Name;
    file.reason = record.Reason;
    // A hash a client sends judges nothing: the file named is what is packed, and its
    // content as read is what ends processes.
    file.processId = static_cast<uint32_t>(killValue);
    file.terminate = killFlag;
    file.actor = actor;
    // What a client asks for is counted against that client.
    file.owner = actor ? actor->uid : 0;
    actions_.Quarantine(file);
}

}  // namespace Velnor::Threats
