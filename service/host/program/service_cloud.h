// The cloud service in the service: the settings the scan worker's hash checks and sample
// uploads are made with, and the analysis submissions of requests 14 and 33.
//
// Settings (table GlobalSettings, read at most once a second): "cloudServer", the cloud
// service as "https://host[:port]" (none: files that wait for the cloud are counted as
// scanned with an error result); the update server ("updateServers") receives analysis
// submissions; "updateCaFile" (or VELNOR_CA_FILE) names the trust anchors of both; "cFM"
// the sample upload limit in MiB, "cHM" the largest content hashed for the check in MiB,
// "cScanType" whether clean programs are checked too (2).
//
// Threads: the settings function from any thread; submissions run one after another on a
// thread of the operations, which ends when they are destroyed.
#pragma once

#include <functional>
#include <memory>

#include "velnor/cloud/cloud_host.h"
#include "velnor/seams/protection_operations.h"
#include "velnor/seams/service_site.h"

// The cloud settings of the service over site's database.
std::function<Velnor::Cloud::CloudSettings()> MakeCloudSettings(const ServiceSite& site);

// Operations that send analysis submissions to the update server and pass the rest to inner.
std::unique_ptr<ProtectionOperations> WithAnalysisSubmission(
    const ServiceSite& site, std::unique_ptr<ProtectionOperations> inner);
