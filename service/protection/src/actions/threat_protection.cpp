#include "velnor/protection/threat_protection.h"

#include <ctime>
#include <fstream>
#include <string>
#include <utility>

#include "platform/locations.h"
#include "velnor/seams/driver_daemons.h"
#include "velnor/service/hash_algorithm.h"

namespace Velnor::Protection {

namespace {

QuarantineStore::Options StoreOptions(
    const ServiceSite& site,
    std::function<void(QuarantineStore::Step, const std::u16string&)> checkpoint) {
    QuarantineStore::Options options;
    options.log = site.log;
    options.checkpoint = std::move(checkpoint);
    return options;
}

// The service's daemons, by the pid files they keep in the run folder.
std::vector<pid_t> DaemonProcesses() {
    std::vector<pid_t> pids;
    for (DriverDaemon daemon : kDriverDaemons) {
        std::ifstream in(platform::UnderRoot(platform::locations::kRunFolder) + "/" +
                         std::string(DriverDaemonName(daemon)) + ".pid");
        long pid = 0;
        if (in >> pid && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

ThreatActions::Options ActionOptions(const ServiceSite& site, ThreatActions::Options options) {
    if (!options.log) options.log = site.log;
    if (!options.protectedProcesses) options.protectedProcesses = DaemonProcesses;
    if (!options.quarantineOn) options.quarantineOn = site.quarantineEnabled;
    return options;
}

class QuarantineOperations final : public ForwardingProtectionOperations {
  public:
    QuarantineOperations(std::unique_ptr<ThreatProtection> protection, ServiceDatabase& database,
                         std::shared_ptr<ExclusionList> exclusions,
                         std::unique_ptr<ProtectionOperations> rest)
        : ForwardingProtectionOperations(std::move(rest)), owned_(std::move(protection)),
          protection_(*owned_), database_(database), exclusions_(std::move(exclusions)) {}

    void Start() override {
        protection_.Start();
        ForwardingProtectionOperations::Start();
    }
    void RestoreQuarantineItems(const std::vector<std::u16string>& ids, bool,
                                bool secondVariant) override {
        std::vector<WhiteListData> exclusions;
        for (const std::u16string& id : ids) {
            Quarantine row = database_.GetQuarantineById(id);
            if (row.Id.empty()) continue;
            WhiteListData exclusion;
            exclusion.FileName = row.Name;
            exclusion.Size = row.Size;
            exclusion.Date = static_cast<int64_t>(std::time(nullptr));
            exclusion.WayOfAdding = secondVariant ? 0 : 2;
            exclusion.MD5Hash = row.MD5Hash.empty()
                                    ? Velnor::Service::ComputeFileMd5(row.Name).value_or(u"")
                                    : row.MD5Hash;
            // An item that stays in quarantine gets no exclusion.
            if (protection_.Store().RestoreInPlace(row)) exclusions.push_back(std::move(exclusion));
        }
        if (exclusions.empty()) return;
        database_.AddWhiteListEntries(exclusions);
        // The next scan leaves the restored files alone.
        exclusions_->Load(database_);
    }
    bool RestoreQuarantineItem(const std::u16string& id, const std::u16string& folder) override {
        return protection_.Store().Restore(id, folder);
    }
    void DeleteQuarantineItem(const std::u16string& id) override { protection_.Store().Delete(id); }
    void QuarantineFile(uint64_t taskId, const Quarantine& record, int32_t killValue,
                        bool killFlag) override {
        DetectedFile file;
        file.taskId = taskId;
        file.id = record.Id;
        file.size = static_cast<uint64_t>(record.Size);
        file.path = record.Name;
        file.reason = record.Reason;
        file.hash = record.MD5Hash;
        file.processId = static_cast<uint32_t>(killValue);
        file.terminate = killFlag;
        protection_.Actions().Quarantine(file);
    }
    void ExclusionsChanged() override {
        exclusions_->Load(database_);
        ForwardingProtectionOperations::ExclusionsChanged();
    }

  private:
    std::unique_ptr<ThreatProtection> owned_;
    ThreatProtection& protection_;
    ServiceDatabase& database_;
    std::shared_ptr<ExclusionList> exclusions_;
};

}  // namespace

ThreatProtection::ThreatProtection(
    const ServiceSite& site, ThreatActions::Options options,
    std::function<void(QuarantineStore::Step, const std::u16string&)> checkpoint)
    : store_(site.database, site.paths.quarantineFolder, StoreOptions(site, std::move(checkpoint))),
      actions_(store_, ActionOptions(site, std::move(options))) {}

void ThreatProtection::Start() {
    std::call_once(started_, [this] { actions_.ResumeRecovered(); });
}

std::unique_ptr<ProtectionOperations> MakeProtectionOperations(
    std::unique_ptr<ThreatProtection> protection, ServiceDatabase& database,
    std::shared_ptr<ExclusionList> exclusions, std::unique_ptr<ProtectionOperations> rest) {
    return std::make_unique<QuarantineOperations>(std::move(protection), database,
                                                  std::move(exclusions), std::move(rest));
}

}  // namespace Velnor::Protection
