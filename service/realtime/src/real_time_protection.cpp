#include "velnor/realtime/real_time_protection.h"

#include <atomic>
#include <mutex>

#include "velnor/realtime/real_time_cloud.h"

namespace Velnor::Protection {

struct RealTimeProtection::Impl {
    explicit Impl(const ServiceSite& s) : site(s) {}
    ServiceSite site;
    std::function<int32_t()> version;
    std::u16string programFile;
    FileFilterClientOptions clientOptions;
    ScanCache cache;
    HashVerdictCache hashVerdicts;
    std::unique_ptr<FileJudge> judge;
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

namespace {

std::u16string FolderOf(const std::u16string& file) {
    size_t slash = file.find_last_of(u'/');
    return slash == std::u16string::npos || slash == 0 ? u"/" : file.substr(0, slash);
}

}  // namespace

RealTimeProtection::RealTimeProtection(const ServiceSite& site, RealTimeOptions options)
    : impl_(std::make_unique<Impl>(site)) {
    impl_->version = options.judging.databaseVersion;
    impl_->programFile = options.programFile;
    impl_->clientOptions = std::move(options.client);
    Impl& d = *impl_;
    options.judging.scanCache = &d.cache;
    options.judging.hashVerdicts = &d.hashVerdicts;
    // The service's own program is not judged; its folder holds true only where it is the
    // service's indeed (the judge asks the file's identity).
    if (!options.programFile.empty()) options.judging.productFolders.push_back(FolderOf(options.programFile));
    d.judge = std::make_unique<FileJudge>(site, std::move(options.judging));
    options.scan.hashVerdicts = &d.hashVerdicts;
    RealTimeCloudOptions cloud;
    cloud.settings = std::move(options.cloudSettings);
    cloud.detection = [impl = impl_.get()](const Velnor::Cloud::CloudDetection& detection) {
        impl->scanner->ReportCloudDetection(detection);
    };
    d.cloud = std::make_unique<RealTimeCloud>(site, d.hashVerdicts, std::move(cloud));
    options.scan.cloudServerSet = [cloud = d.cloud.get()] { return cloud->ServerSet(); };
    options.scan.awaitCloud = [cloud = d.cloud.get()](const std::u16string& md5, const std::u16string& path,
                                                     int64_t size, std::shared_ptr<AwaitedFile> file) {
        return cloud->Await(md5, path, size, std::move(file));
    };
    d.scanner = std::make_unique<OnAccessScanner>(site, *d.judge, std::move(options.scan));
}

RealTimeProtection::~RealTimeProtection() {
    if (!impl_->client) return;
    impl_->client->Stop();
    // The cloud thread settles what it still holds into both caches before they are saved.
    impl_->cloud.reset();
    try {
        impl_->cache.SaveTables(false);
        impl_->hashVerdicts.SaveTables(false);
    } catch (const std::exception&) {
    }
}

void RealTimeProtection::Start() {
    // The data folders are in place by now.
    Impl& d = *impl_;
    if (d.client) return;
    d.cache.SetCacheFolder(d.site.paths.cacheFolder);
    d.hashVerdicts.SetCacheFolder(d.site.paths.cacheFolder);
    try {
        d.cache.EnsureCacheDirectory();
    } catch (const std::exception& error) {
        if (d.site.log) d.site.log(std::string("The scan cache folder cannot be made: ") + error.what());
        return;
    }
    d.cloud->Start();
    FileFilterClientOptions client = std::move(d.clientOptions);
    client.paths = FileFilterPaths(FolderOf(d.programFile), d.site.paths.dataFolder, d.programFile);
    if (!client.log) client.log = d.site.log;
    client.decide = [impl = impl_.get()](const FileScanRequest& request) {
        impl->FollowSignatures();
        return impl->scanner->Decide(request);
    };
    d.client = std::make_unique<FileFilterClient>(std::move(client));
    d.client->Start();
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

ProcessImageScanResult RealTimeProtection::ScanProcessImage(const std::u16string& path,
                                                            uint32_t processId) {
    return impl_->scanner->ScanProcessImage(path, processId);
}

ProcessImageScanResult RealTimeProtection::ScanProcessImage(int fd, const std::u16string& path,
                                                            uint32_t processId, bool named,
                                                            std::function<void()>* report) {
    return impl_->scanner->ScanProcessImage(fd, path, processId, named, report);
}

ScanCache& RealTimeProtection::Cache() { return impl_->cache; }

HashVerdictCache& RealTimeProtection::HashVerdicts() { return impl_->hashVerdicts; }

const FileJudge& RealTimeProtection::Judge() const { return *impl_->judge; }

}  // namespace Velnor::Protection
