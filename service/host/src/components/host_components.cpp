#include "components/host_components.h"

#include <exception>

HostComponents::HostComponents(const Wiring& w)
    : log(w.log),
      announcer(w.events),
      switches(w.events, announcer, w.log, [this] { status.ReportNow(); }),
      settings(w.database, switches, w.protection, w.engine, w.log),
      status({w.database, w.engine, w.daemons, w.protection, switches, settings, announcer},
             w.reporting),
      lists(w.database, w.events, w.log),
      records(w.database, w.paths, w.events, w.protection, lists),
      scans(w.database, w.events, w.protection, settings, w.log),
      schedules(w.database, w.events, w.log),
      shredder(w.database, w.events),
      updates(w.updates, w.events, w.database, w.log) {
    announcer.SetTruth([this] { return status.Truth(); });
}

void HostComponents::LoadStoredLists() {
    try {
        schedules.Load();
        records.LoadRemovableDiskWhiteList();
    } catch (const std::exception& error) {
        log(std::string("Stored lists not loaded: ") + error.what());
    }
}
