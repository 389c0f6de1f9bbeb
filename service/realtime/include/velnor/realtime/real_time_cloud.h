// The cloud side of real-time protection: files the on-access scan found suspicious wait
// for the cloud's verdict on their MD5 in a table of their own under the real-time scan
// log's task id, and are checked one file per batch, as real-time batches (never
// uploaded), on a thread of this object, so that no file-filter worker ever waits for the
// cloud. A verdict settles the waiting files through what the judge left for each (the file
// judged, never whatever its name reaches by then): clean ones are cached clean where
// nobody else can write them, infected ones take the real-time detection road (no process
// is ended for them); a failed check removes their "being scanned" records so that their
// next open scans them again.
//
// Without a cloud server (no hash-submission address in the settings) nothing is queued.
// Whether one is set is read at Start, before each check and when the service tells of a
// change (SettingsChanged), always by the thread once it runs, so the question costs the
// on-access path one atomic load; an idle thread waits for a batch or a change alone.
//
// Threads: Await, ServerSet and SettingsChanged from any thread; Start and the destructor
// on one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "velnor/cloud/cloud_host.h"
#include "velnor/judging/file_judge.h"
#include "velnor/judging/scan_cache.h"
#include "velnor/judging/verdict_caches.h"
#include "velnor/seams/service_site.h"

namespace Velnor::Realtime {

struct RealTimeCloudOptions {
    // The cloud service's addresses and limits; null: no cloud.
    std::function<Velnor::Cloud::CloudSettings()> settings;
    // The real-time detection road for a content the cloud called infected.
    std::function<void(const Velnor::Cloud::CloudDetection&)> detection;
    // Batches waiting at most; a file that finds the queue full is not queued.
    size_t queueLimit = 256;
};

class RealTimeCloud {
  public:
    // `verdicts` outlives this object.
    RealTimeCloud(const Seams::ServiceSite& site, Judging::HashVerdictCache& verdicts,
                  RealTimeCloudOptions options);
    // Ends the thread; files still queued are settled as a failed check.
    ~RealTimeCloud();
    RealTimeCloud(const RealTimeCloud&) = delete;
    RealTimeCloud& operator=(const RealTimeCloud&) = delete;

    // Reads the settings and starts the thread.
    void Start();
    // Whether a cloud server is set (as last read).
    bool ServerSet() const;
    // The cloud's settings changed: the thread reads them again soon. Returns at once.
    void SettingsChanged();
    // Registers the file as waiting for the cloud and queues its check; false when it was
    // not queued (no cloud server, not started, or the queue is full): then nothing waits
    // and the caller settles `file` itself. `file` settles the file's record at the answer.
    bool Await(const std::u16string& md5, const std::u16string& path, int64_t size,
               std::shared_ptr<Judging::AwaitedFile> file);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Velnor::Realtime
