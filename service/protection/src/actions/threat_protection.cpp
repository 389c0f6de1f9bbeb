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

}  // namespace

ThreatProtection::ThreatProtection(
    const ServiceSite& site, ThreatActions::Options options,
    std::function<void(QuarantineStore::Step, const std::u16string&)> checkpoint)
    : database_(site.database),
      store_(site.database, site.paths.quarantineFolder, StoreOptions(site, std::move(checkpoint))),
      actions_(store_, ActionOptions(site, std::move(options))) {}

void ThreatProtection::Start() {
    std::call_once(started_, [this] { actions_.ResumeRecovered(); });
}

bool ThreatProtection::RestoreItems(const std::vector<std::u16string>& ids, bool secondVariant) {
    std::vector<WhiteListData> exclusions;
    for (const std::u16string& id : ids) {
        ::Quarantine row = database_.GetQuarantineById(id);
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
        if (store_.RestoreInPlace(row)) exclusions.push_back(std::move(exclusion));
    }
    if (exclusions.empty()) return false;
    database_.AddWhiteListEntries(exclusions);
    return true;
}

bool ThreatProtection::RestoreItem(const std::u16string& id, const std::u16string& folder) {
    return store_.Restore(id, folder);
}

void ThreatProtection::DeleteItem(const std::u16string& id) { store_.Delete(id); }

void ThreatProtection::DeleteAllItems() { store_.DeleteAll(); }

void ThreatProtection::QuarantineFile(uint64_t taskId, const ::Quarantine& record,
                                      int32_t killValue, bool killFlag) {
    DetectedFile file;
    file.taskId = taskId;
    file.id = record.Id;
    file.size = static_cast<uint64_t>(record.Size);
    file.path = record.Name;
    file.reason = record.Reason;
    file.hash = record.MD5Hash;
    file.processId = static_cast<uint32_t>(killValue);
    file.terminate = killFlag;
    actions_.Quarantine(file);
}

}  // namespace Velnor::Protection
