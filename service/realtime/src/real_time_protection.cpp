#include "velnor/realtime/real_time_protection.h"

#include <atomic>
#include <mutex>

#include "velnor/realtime/real_time_cloud.h"

namespace Velnor::Realtime {

struct RealTimeProtection::Impl {
    explicit Impl(const Seams::ServiceSite& s) : site(s) {}
    Seams::ServiceSite site;
    std::function<int32_t()> version;
    std::u16string programFile;
    FileFilterClientOptions clientOptions;
    std::unique_ptr<OnAccessScanner> scanner;
    std::unique_ptr<RealTimeCloud> cloud;
    std::unique_ptr<FileFilterClient> client;
    // The signature set the filter's verdicts come from; unknown until the first question
    // (the service's context may still be in the making when this object is).
    static constexpr int64_t kUnknown = -1;
    std::atomic<int64_t> verdictsVersion{kUnknown};
    std::mutex versionLock;  // one change of the signature set told at a time

    // A new signature set: the filter forgets the verdicts of the old one (and the kernel's
    // clean marks) before any verdict of the new one reaches it; the opens that wait keep
    // waiting.
    void FollowSignatures() {
        const int64_t now = version ? version() : 0;
        if (verdictsVersion.load() == now) return;
        std::lock_guard hold(versionLock);
        const int64_t before = verdictsVersion.exchange(now);
        if (before != kUnknown && before != now && client) client->ForgetVerdicts();
    }
};

std::u16string FolderOfProgram(const std::u16string& file) {
    size_t slash = file.find_last_of(u'/');
    return slash == std::u16string::npos || slash == 0 ? u"/" : file.substr(0, slash);
}

RealTimeProtection::RealTimeProtection(const Seams::ServiceSite& site, Judging::ServiceJudge& judge,
                                       Threats::RealTimeDetections& detections,
                                       RealTimeOptions options)
    : impl_(std::make_unique<Impl>(site)) {
    impl_->version = std::move(options.databaseVersion);
    impl_->programFile = options.programFile;
    impl_->clientOptions = std::move(options.client);
    Impl& d = *impl_;
    options.scan.hashVerdicts = &judge.HashVerdicts();
    RealTimeCloudOptions cloud;
    cloud.settings = std::move(options.cloudSettings);
    cloud.detection = [impl = impl_.get()](const Velnor::Cloud::CloudDetection& detection) {
        impl->scanner->ReportCloudDetection(detection);
    };
    d.cloud = std::make_unique<RealTimeCloud>(site, judge.HashVerdicts(), std::move(cloud));
    options.scan.cloudServerSet = [cloud = d.cloud.get()] { return cloud->ServerSet(); };
    options.scan.awaitCloud = [cloud = d.cloud.get()](const std::u16string& md5,
                                                      const std::u16string& path, int64_t size,
                                                      std::shared_ptr<Judging::AwaitedFile> file) {
        return cloud->Await(md5, path, size, std::move(file));
    };
    d.scanner = std::make_unique<OnAccessScanner>(site, judge.Judge(), detections, std::move(options.scan));
}

RealTimeProtection::~RealTimeProtection() {
    if (!impl_->client) return;
    impl_->client->Stop();
    // The cloud thread settles what it still holds into both caches before the judge saves
    // them.
    impl_->cloud.reset();
}

void RealTimeProtection::Start() {
    // The data folders are in place by now.
    Impl& d = *impl_;
    if (d.client) return;
    d.cloud->Start();
    FileFilterClientOptions client = std::move(d.clientOptions);
    client.paths = FileFilterPaths(FolderOfProgram(d.programFile), d.site.paths.dataFolder, d.programFile);
    if (!client.log) client.log = d.site.log;
    client.decide = [impl = impl_.get()](const FileScanRequest& request) {
        impl->FollowSignatures();
        return impl->scanner->Decide(request);
    };
    d.client = std::make_unique<FileFilterClient>(std::move(client));
    d.client->Start();
}

void RealTimeProtection::Stop() {
    if (impl_->client) impl_->client->Stop();
}

void RealTimeProtection::SignaturesChanged() {
    if (impl_->client) impl_->FollowSignatures();
}

void RealTimeProtection::RulesChanged() {
    if (impl_->client) impl_->client->ForgetVerdicts();
}

void RealTimeProtection::CloudSettingsChanged() { impl_->cloud->SettingsChanged(); }

bool RealTimeProtection::Connected() const { return impl_->client && impl_->client->Connected(); }

void RealTimeProtection::FilterReady() {
    if (impl_->client) impl_->client->ConnectNow();
}

}  // namespace Velnor::Realtime
