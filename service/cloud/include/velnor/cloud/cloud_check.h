// The cloud client's work: the hash check of a batch of waiting files, the upload of one
// sample the cloud could not judge by its hash, and the analysis submissions a user asks
// for. Each runs to its end on the calling thread with its own request object; CloudHost
// is what they need of the service.
//
// Answers are outside input. A verdict counts only for an MD5 that was asked about (an
// answer cannot write verdicts for other contents); an empty answer leaves its files
// counted as scanned; an answer that does not parse, an HTTP status outside 2xx or no
// answer at all sends the files not yet settled to CloudHost::CompleteCloudScan, once.
// Every exchange has the time-outs and answer cap of CloudSettings::transfer; a hash check
// ends after CloudSettings::hashCheckTimeout in all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/messages.h"
#include "velnor/cloud/cloud_host.h"

namespace Velnor::Cloud {

inline constexpr int32_t kAgentType = 2;

// Analysis statuses of the Analysis rows and event 7.
inline constexpr int32_t kAnalysisSubmitted = 1;
inline constexpr int32_t kAnalysisAccepted = 2;
inline constexpr int32_t kAnalysisFailed = 5;

// One element of "fileScanResults".
struct CloudVerdict {
    std::u16string md5;
    std::u16string threatName;  // empty unless a string
    bool infected = false;      // only the literal true
    int32_t scanResult = 0;     // not 0: the cloud wants the sample
};

// The hash-submission body: {"AgentType":2,"FileHashes":[md5...]}, compact, batch order.
std::string BuildHashCheckBody(const std::vector<PendingFile>& files);
// "fileScanResults" of an answer: nullopt when the text is not JSON; an empty list when
// the member is missing, not an array or empty. Elements that are not objects are skipped.
std::optional<std::vector<CloudVerdict>> ParseCloudAnswer(std::string_view body);

// Checks the batch's MD5s with the cloud and acts on the verdicts.
void CloudHashCheck(CloudHost& host, const CloudBatch& batch);
// Uploads one queued sample and acts on the verdicts. The file is opened without
// following a symbolic link, must be a regular file within the upload limit whose opened
// content has the entry's MD5, and is sent from that descriptor.
void UploadSample(CloudHost& host, const SampleUploadEntry& entry);

// The analysis description, compact, members in the protocol's order.
std::string BuildAnalysisJson(const ServiceSendToAnalysisRequest& record);
// The name a path is shown under: the part after its last "\", "/" or ":".
std::string ShownFileName(const std::u16string& fileName);
// JSON-only submission (web sites and applications); status 2 or 5 to the row and clients.
void SendAnalysisRequest(CloudHost& host, const ServiceSendToAnalysisRequest& record);
// Submission with the file FileName, which is opened with the peer's ids and must be a
// regular file; status 2 or 5 to the row and clients.
void UploadAnalysisFile(CloudHost& host, const ServiceSendToAnalysisRequest& record,
                        const PeerCredentials& peer);

}  // namespace Velnor::Cloud
