#include "velnor/protection/real_time_protection.h"

#include <atomic>

#include "velnor/protection/file_tests.h"

namespace Velnor::Protection {

struct RealTimeProtection::Impl {
    ScanCache cache;
    std::unique_ptr<OnAccessScanner> scanner;
    std::unique_ptr<FileFilterClient> client;
    std::atomic<int32_t> connectedVersion{0};
};

namespace {

std::u16string FolderOf(const std::u16string& file) {
    size_t slash = file.find_last_of(u'/');
    return slash == std::u16string::npos || slash == 0 ? u"/" : file.substr(0, slash);
}

}  // namespace

RealTimeProtection::RealTimeProtection(const ServiceSite& site, RealTimeOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->cache.SetCacheFolder(site.paths.cacheFolder);
    try {
        impl_->cache.EnsureCacheDirectory();
    } catch (const std::exception& error) {
        if (site.log) site.log(std::string("The scan cache folder cannot be made: ") + error.what());
    }
    if (!options.scan.isExcluded) {
        // The white list as it stands at each question, so a new exclusion counts at once.
        ServiceDatabase* database = &site.database;
        options.scan.isExcluded = [database](std::u16string_view path, std::u16string_view md5,
                                             int64_t size) {
            std::vector<ExclusionRow> rows;
            for (const WhiteListData& row : database->GetWhiteList())
                rows.push_back({row.FileName, row.Size, row.MD5Hash});
            ExclusionList list;
            list.Replace(std::move(rows));
            return list.IsExcluded(path, md5, size);
        };
    }
    std::function<int32_t()> version = options.scan.databaseVersion;
    impl_->scanner = std::make_unique<OnAccessScanner>(site, impl_->cache, std::move(options.scan));

    FileFilterClientOptions client = std::move(options.client);
    client.paths = FileFilterPaths(FolderOf(options.programFile), site.paths.dataFolder,
                                   options.programFile);
    if (!client.log) client.log = site.log;
    Impl* impl = impl_.get();
    client.decide = [impl, version](const FileScanRequest& request) {
        // A new signature set: the filter must forget the verdicts of the old one.
        const int32_t now = version ? version() : 0;
        if (impl->connectedVersion.exchange(now) != now && impl->client) impl->client->Reconnect();
        return impl->scanner->Decide(request);
    };
    impl_->connectedVersion = version ? version() : 0;
    impl_->client = std::make_unique<FileFilterClient>(std::move(client));
}

RealTimeProtection::~RealTimeProtection() {
    impl_->client->Stop();
    try {
        impl_->cache.SaveTables(false);
    } catch (const std::exception&) {
    }
}

void RealTimeProtection::Start() { impl_->client->Start(); }

bool RealTimeProtection::Connected() const { return impl_->client->Connected(); }

ProcessImageScanResult RealTimeProtection::ScanProcessImage(const std::u16string& path,
                                                            uint32_t processId) {
    return impl_->scanner->ScanProcessImage(path, processId);
}

}  // namespace Velnor::Protection
