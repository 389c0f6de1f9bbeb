#include "velnor/protection/threat_protection.h"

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
#include "velnor/service/hash_algorithm.h"

namespace Velnor::Protection {

namespace {

QuarantineStore::Options StoreOptions(
    const ServiceSite& site,
    std::function<void(QuarantineStore::Step, const std::u16string&)> checkpoint) {
    QuarantineStore::Options options;
    options.log = site.log;
    options.checkpoint = std::move(checkpoint);
    // Settings "quarantineSizeLimitMb" and "quarantineUserShareMb", read at each packing.
    ServiceDatabase& database = site.database;
    auto log = site.log;
    options.budget = [&database, log] {
        QuarantineStore::Budget budget;
        try {
            for (const GlobalSetting& row : database.GetGlobalSettings()) {
                uint64_t* field = row.Key == u"quarantineSizeLimitMb"   ? &budget.total
                                  : row.Key == u"quarantineUserShareMb" ? &budget.perUser
                                                                        : nullptr;
                const std::string text = platform::ToUtf8(row.Value);
                char* end = nullptr;
                const unsigned long long mb = std::strtoull(text.c_str(), &end, 10);
                if (field != nullptr && end != text.c_str() && *end == '\0' && mb > 0 &&
                    mb < (uint64_t{1} << 43)) {
                    *field = mb << 20;
                }
            }
        } catch (const std::exception& error) {
            if (log) log(std::string("Quarantine budget settings not read: ") + error.what());
        }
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
    for (DriverDaemon daemon : kDriverDaemons) {
        const pid_t pid = platform::drivers::ReadyPid(std::string(DriverDaemonName(daemon)));
        if (pid <= 0) continue;
        pids.push_back(pid);
        if (const pid_t keeper = ParentOf(pid); keeper > 1 && ParentOf(keeper) == self) {
            pids.push_back(keeper);
        }
    }
    return pids;
}

ThreatActions::Options ActionOptions(const ServiceSite& site, ThreatActions::Options options) {
    if (!options.log) options.log = site.log;
    if (!options.protectedProcesses) options.protectedProcesses = ServiceProcesses;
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

bool ThreatProtection::RestoreItems(const std::vector<std::u16string>& ids, bool secondVariant,
                                    uid_t requester) {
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
        if (store_.RestoreInPlace(row, requester)) exclusions.push_back(std::move(exclusion));
    }
    if (exclusions.empty()) return false;
    database_.AddWhiteListEntries(exclusions);
    return true;
}

bool ThreatProtection::RestoreItem(const std::u16string& id, const std::u16string& folder,
                                   const std::optional<platform::UserIdentity>& actor) {
    return store_.Restore(id, folder, actor);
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

}  // namespace Velnor::Protection
