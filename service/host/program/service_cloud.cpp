#include "service_cloud.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/event_values.h"
#include "ipc/envelopes.h"
#include "platform/text.h"
#include "platform/user_files.h"
#include "velnor/cloud/cloud_check.h"
#include "velnor/database/settings_catalogue.h"
#include "service_updates.h"

namespace Velnor::Host {

using Velnor::Seams::AnalysisRequester;
using Velnor::Seams::EventSink;
using Velnor::Seams::ServiceSite;

namespace {

using Velnor::Cloud::CloudSettings;

constexpr char kHashSubmissionPath[] = "/api/FileSubmissions/v1/SubmitFileHashesFromDesktop";
constexpr char kFileSubmissionPath[] = "/api/FileSubmissions/v1/SubmitFileFromDesktop";
// A sample of the largest allowed size over a slow line needs more than one exchange's time.
constexpr auto kUploadTimeout = std::chrono::minutes(10);

// The cloud's settings as the settings snapshot holds them now.
CloudSettings ReadCloudSettings(const ServiceSite& site, int32_t suggestedAction) {
    CloudSettings settings;
    const std::shared_ptr<const Velnor::Database::ServiceSettings> values = site.Settings();
    const Velnor::Database::CloudScanLimits limits = CloudLimitsOf(*values);
    if (const char* caFile = std::getenv("VELNOR_CA_FILE")) settings.tls.caFile = caFile;
    if (!values->updateCaFile.empty()) settings.tls.caFile = platform::ToUtf8(values->updateCaFile);
    const std::string server = platform::ToUtf8(FirstUpdateServer(values->cloudServer));
    settings.hashSubmissionUrl = server.empty() ? "" : server + kHashSubmissionPath;
    settings.fileSubmissionUrl = server.empty() ? "" : server + kFileSubmissionPath;
    settings.analysisBaseUrl = platform::ToUtf8(FirstUpdateServer(values->updateServers));
    settings.transfer.totalTimeout = kUploadTimeout;
    settings.uploadLimitBytes = static_cast<uint64_t>(std::max(limits.fileBytes, 0));
    settings.hashLimitMb = limits.hashMb;
    settings.scanType = values->cScanType;
    settings.suggestedAction = suggestedAction;
    return settings;
}

// The requester's ids with the supplementary groups of that user.
Velnor::Cloud::PeerCredentials CredentialsOf(const AnalysisRequester& requester) {
    const platform::UserIdentity user = platform::IdentityOfUser(requester.uid, requester.gid);
    return {user.uid, user.gid, std::vector<uint32_t>(user.groups.begin(), user.groups.end())};
}

// The analysis side of the cloud host: settings, the database and event 7. The other
// members serve hash checks, which do not run here.
class AnalysisHost final : public Velnor::Cloud::CloudHost {
  public:
    explicit AnalysisHost(const ServiceSite& site) : site_(site) {}

    // An analysis acts on no detection: the suggested action is not its to read.
    CloudSettings Settings() override { return ReadCloudSettings(site_, 0); }
    Velnor::Database::ServiceDatabase& Database() override { return site_.database; }
    void SendAnalysisStatus(const std::u16string& id, int32_t status) override {
        ServiceSendAnalysisStatusResponse response;
        response.Id = id;
        response.AnalysisStatus = status;
        site_.events.Broadcast(ServiceEvent::MakeSendAnalysisStatus(response));
    }

    Velnor::Cloud::CloudScanEntry FindCloudScanEntry(const std::u16string&) override { return {}; }
    Velnor::Cloud::CloudScanEntry TakeCloudScanEntries(const std::u16string&) override { return {}; }
    void CompleteCloudScan(const std::vector<Velnor::Cloud::PendingFile>&, int64_t) override {}
    void CountUnjudgedFiles(int64_t, int64_t) override {}
    void CountCloudResult(const Velnor::Cloud::CloudFileResult&) override {}
    void EndTaskWhenSettled(int64_t) override {}
    void UpdateHashVerdict(const std::u16string&, uint8_t) override {}
    void RemoveScanResult(const std::u16string&) override {}
    void CacheCleanResult(const std::u16string&) override {}
    void QueueSampleUpload(const Velnor::Cloud::SampleUploadEntry&) override {}
    void ReportRealTimeInfection(const Velnor::Cloud::CloudFileResult&) override {}
    void HandleDetection(const Velnor::Cloud::CloudDetection&) override {}
    void RecordRealTimeDetection(const Velnor::Cloud::CloudDetection&) override {}

  private:
    ServiceSite site_;
};

}  // namespace

class AnalysisSubmissions::Sender {
  public:
    explicit Sender(const ServiceSite& site) : host_(site), log_(site.log), events_(site.events) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Sender() {
        {
            std::lock_guard hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void Submit(const ServiceSendToAnalysisRequest& analysis, const AnalysisRequester& requester) {
        {
            std::lock_guard hold(lock_);
            queue_.push_back({analysis, requester});
        }
        wake_.notify_one();
    }

  private:
    struct Submission {
        ServiceSendToAnalysisRequest analysis;
        AnalysisRequester requester;
    };

    void Run() {
        std::unique_lock hold(lock_);
        for (;;) {
            wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            const Submission next = queue_.front();
            queue_.pop_front();
            hold.unlock();
            Send(next);
            hold.lock();
        }
    }
    void Send(const Submission& submission) {
        if (host_.Settings().analysisBaseUrl.empty()) {
            if (log_) log_("Analysis submission is not available: no update server is set");
            // The submission fails for want of a server: whoever sent it is told why.
            ServiceSendAnalysisStatusResponse status;
            status.Id = submission.analysis.Id;
            status.AnalysisStatus = kAnalysisStatusNotSetUp;
            events_.BroadcastAbout(submission.requester.uid, ServiceEvent::MakeSendAnalysisStatus(status));
        }
        // Files go with their content (types 1 and 3); sites and applications as a
        // description (2 and 4).
        const int32_t type = submission.analysis.AnalysisType;
        if (type == 1 || type == 3) {
            Velnor::Cloud::UploadAnalysisFile(host_, submission.analysis,
                                              CredentialsOf(submission.requester));
        } else {
            Velnor::Cloud::SendAnalysisRequest(host_, submission.analysis);
        }
    }

    AnalysisHost host_;
    std::function<void(std::string_view)> log_;
    EventSink& events_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Submission> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

AnalysisSubmissions::AnalysisSubmissions(const ServiceSite& site)
    : sender_(std::make_unique<Sender>(site)) {}

AnalysisSubmissions::~AnalysisSubmissions() = default;

void AnalysisSubmissions::Submit(const ServiceSendToAnalysisRequest& analysis,
                                 const AnalysisRequester& requester) {
    sender_->Submit(analysis, requester);
}

std::function<CloudSettings()> MakeCloudSettings(const ServiceSite& site,
                                                 std::function<int32_t()> suggestedAction) {
    return [site, suggestedAction = std::move(suggestedAction)] {
        return ReadCloudSettings(site, suggestedAction ? suggestedAction() : 0);
    };
}

}  // namespace Velnor::Host
