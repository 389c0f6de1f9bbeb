// The service's one file judge with the two caches it keeps verdicts in: the scan cache
// (per file) and the hash verdict cache (the cloud's verdicts on contents). The service makes
// it first and lends it to every part that judges a file (real-time protection, the scan
// worker, the threat actions' process-image scans); it ends last, once none of them judges
// any more, and then writes both caches to their files.
//
// Threads: Start and the destructor on one thread; the rest from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "velnor/judging/file_judge.h"
#include "velnor/judging/scan_cache.h"
#include "velnor/judging/verdict_caches.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Judging {

class ServiceJudge {
  public:
    // `options` are the judge's; its caches are this object's, and share the judge's watch of
    // the mount table (made here when the options lend none). The site is copied; its
    // folders are read at Start.
    ServiceJudge(const Seams::ServiceSite& site, FileJudgeOptions options);
    // Saves both caches, when their folder was made.
    ~ServiceJudge();
    ServiceJudge(const ServiceJudge&) = delete;
    ServiceJudge& operator=(const ServiceJudge&) = delete;

    // Once the data folders are in place: the caches' folder is set (from then on they may be
    // used: Started) and made where missing. False, with a log line, when it cannot be made.
    bool Start();
    bool Started() const { return started_.load(); }

    const FileJudge& Judge() const { return *judge_; }
    ScanCache& Cache() { return cache_; }
    HashVerdictCache& HashVerdicts() { return hashVerdicts_; }
    // Writes every changed table of both caches (after each scan task, and at the end).
    void SaveCaches();

  private:
    Seams::ServiceSite site_;
    const std::shared_ptr<const Velnor::Volumes::MountTableWatch> mountTable_;
    ScanCache cache_;
    HashVerdictCache hashVerdicts_;
    std::unique_ptr<FileJudge> judge_;
    std::atomic<bool> started_{false};
    bool folderMade_ = false;
};

}  // namespace Velnor::Judging
