#include "velnor/judging/service_judge.h"

#include <exception>
#include <string>

#include "velnor/volumes/mount_table_watch.h"

namespace Velnor::Judging {

ServiceJudge::ServiceJudge(const Seams::ServiceSite& site, FileJudgeOptions options)
    : site_(site),
      mountTable_(options.mountTable ? options.mountTable
                                     : std::make_shared<const Velnor::Volumes::MountTableWatch>()),
      cache_(site.engineLibrary, {}, ScanCache::kScanningLifetime, mountTable_),
      hashVerdicts_(site.engineLibrary) {
    options.mountTable = mountTable_;
    options.scanCache = &cache_;
    options.hashVerdicts = &hashVerdicts_;
    judge_ = std::make_unique<FileJudge>(site, std::move(options));
}

ServiceJudge::~ServiceJudge() {
    if (!folderMade_) return;
    try {
        SaveCaches();
    } catch (const std::exception&) {
    }
}

bool ServiceJudge::Start() {
    if (started_) return folderMade_;
    cache_.SetCacheFolder(site_.paths.cacheFolder);
    hashVerdicts_.SetCacheFolder(site_.paths.cacheFolder);
    started_ = true;
    try {
        cache_.EnsureCacheDirectory();
    } catch (const std::exception& error) {
        if (site_.log) site_.log(std::string("The scan cache folder cannot be made: ") + error.what());
        return false;
    }
    folderMade_ = true;
    return true;
}

void ServiceJudge::SaveCaches() {
    cache_.SaveTables(false);
    hashVerdicts_.SaveTables(false);
}

}  // namespace Velnor::Judging
