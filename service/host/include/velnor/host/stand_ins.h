// The host's stand-ins for the parts that join the service later, each behind its seam
// (velnor/seams): the service runs with these until the libraries provide the real ones.
//
// - Protection operations: deletes quarantine archives and rows itself; what needs
//   archives, drivers or the cloud is logged as not available and reported as not done.
// - Scan worker: announces each task and ends it at once with its log row written, so that
//   clients see it finish and a later full scan is not refused.
// - Driver daemon client, for a daemon not shipped beside the service: the daemon runs
//   while its pid file in the run folder ($VELNOR_ROOT/run/velnor/<name>.pid) names a live
//   process; the client starts none.
// - Update hooks: no full database update ("Full database update is not available"); the
//   apply and check requests are kept for the update client, none ever runs.
#pragma once

#include <memory>

#include "velnor/seams/driver_daemons.h"
#include "velnor/seams/protection_operations.h"
#include "velnor/seams/scan_worker.h"
#include "velnor/seams/service_site.h"
#include "velnor/seams/update_hooks.h"

std::unique_ptr<ProtectionOperations> MakeBasicProtectionOperations(const ServiceSite& site);
std::unique_ptr<ScanWorker> MakeUnavailableScanWorker(const ServiceSite& site,
                                                      ScanReports& reports);
std::unique_ptr<DriverDaemonClient> MakeDriverDaemonStandIn(DriverDaemon daemon);
std::unique_ptr<UpdateHooks> MakeUpdateStandIn(const ServiceSite& site);
