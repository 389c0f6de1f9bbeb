#include "velnor/scans/scan_task_worker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/judging/file_open.h"
#include "scan_log_beat.h"
#include "scan_pool.h"
#include "task_cloud.h"
#include "task_file_system.h"
#include "task_reports.h"
#include "task_run.h"
#include "task_walk.h"

namespace Velnor::Scans {

namespace {

class ScanTaskWorker final : public Seams::ScanWorker {
  public:
    ScanTaskWorker(const Seams::ServiceSite& site, Seams::ScanReports& reports,
                   ScanWorkerOptions options)
        : site_(site),
          reports_(reports),
          options_(std::move(options)),
          judge_(*options_.judge),
          beat_(site, runs_),
          reporter_(site, reports, options_.threatActions),
          cloud_(
              site, runs_, reporter_,
              {options_.cloudSettings, options_.hashVerdicts, [this](TaskRun& run) { End(run); }}),
          pool_(
              options_.threads, [this](Seams::ScanTask& task) { Process(task); }, site_.log) {}

    ~ScanTaskWorker() override {
        // Paused tasks go on to their end, and so do the queued ones, at once: each as one
        // the service's stop cut short.
        closing_ = true;
        reports_.ReleaseWaits();
        pool_.Stop();
    }

    void Submit(const Seams::ScanTask& task) override { pool_.Submit(task); }

    bool CloudChecksPending(uint64_t taskId) const override {
        const std::shared_ptr<TaskRun> run = runs_.Find(taskId);
        return run && run->pendingCloudFiles > 0;
    }

  private:
    // What a task's walk hands over, judged and counted in the task.
    class Sink final : public WalkSink {
      public:
        Sink(ScanTaskWorker& worker, TaskRun& run) : worker_(worker), run_(run) {}

        bool GoOn() override {
            if (run_.stopped) return false;
            if (!worker_.reports_.WaitWhilePaused(run_.task.TaskId, worker_.pool_.ParkingOf(run_.task.Owner)))
                run_.stopped = true;
            return !run_.stopped;
        }
        void AddTotal(int64_t total) override { run_.total += total; }
        void Advance(int64_t done) override { run_.done += done; }
        void Skipped(const std::string& path, bool failure) override { worker_.Skip(run_, path, failure); }
        bool ProductFolder(int at, const char* name, const std::string& path) override {
            return worker_.judge_.ProductFolder(at, name, platform::FromUtf8(path));
        }
        void LeftOut(const std::string& path) override { worker_.LeftOut(run_, path); }
        void File(platform::UniqueFd file, const std::string& path, bool countKb) override {
            run_.named = Named(path);
            worker_.JudgeFile(run_, file.Get(), path, countKb);
            run_.named = false;
        }

      private:
        bool Named(const std::string& path) const {
            const std::vector<std::u16string>& named = run_.task.Paths;
            return run_.task.ScanType == ScanTypeCustom &&
                   std::find(named.begin(), named.end(), platform::FromUtf8(path)) != named.end();
        }

        ScanTaskWorker& worker_;
        TaskRun& run_;
    };

    void Process(Seams::ScanTask& task) {
        auto shared = std::make_shared<TaskRun>();
        TaskRun& run = *shared;
        run.task = task;
        runs_.Add(shared);
        run.SetLastEvent(TaskRun::Clock::now());
        try {
            run.owner = IdentityOf(task);
            reporter_.Begin(run);
            beat_.Wake();
            try {
                run.cloudServer = options_.hashVerdicts != nullptr && cloud_.ServerSet();
            } catch (const std::exception& error) {
                reporter_.Log(run, std::string("cloud settings not read: ") + error.what());
            }
            Walk(run);
        } catch (const std::exception& error) {
            run.failed = true;
            reporter_.Log(run, std::string("ended by an error: ") + error.what());
        } catch (...) {
            run.failed = true;
            reporter_.Log(run, "ended by an unknown error");
        }
        try {
            if (!run.batch.empty()) cloud_.SendBatch(run);
        } catch (const std::exception& error) {
            reporter_.Log(run, std::string("cloud batch failed: ") + error.what());
        }
        if (run.skipped > 0) {
            reporter_.Log(run, std::to_string(run.skipped) +
                                   " paths skipped: not readable by the requesting user, links or special files");
        }
        Finish(run);
    }

    void Walk(TaskRun& run) {
        const std::unique_ptr<WalkFileSystem> files = OwnerFileSystem(run.owner);
        Sink sink(*this, run);
        TaskWalk walk(*files, sink);
        switch (run.task.ScanType) {
            case ScanTypeCustom:
                walk.Custom(run.task.Paths);
                break;
            case ScanTypeQuick:
                // A user's quick scan looks at the user's own processes alone.
                walk.Images(CollectProcessImages(run.owner.privileged ? std::nullopt
                                                                      : std::optional<uid_t>(run.task.Owner)));
                break;
            case ScanTypeRemovableDrives:
                walk.Volumes(run.task.Paths);
                break;
            case ScanTypeFull: {
                std::vector<std::u16string> roots;
                for (const LogicalDriveInfo& volume : EnumerateLocalVolumes()) {
                    if (volume.State == 1) roots.push_back(volume.RootPath);
                }
                // A scan that walks nothing judged nothing: it ends saying so, never as a
                // clean scan.
                if (roots.empty()) {
                    run.nothingToScan = true;
                    reporter_.Log(run, "found no local file system to scan (see the volume types a full scan walks)");
                }
                walk.Volumes(roots);
                break;
            }
            default:
                break;
        }
    }

    // A path the task did not scan: counted. In a custom task it is also reported at once, as
    // a file that ended unscanned, when that is a failure (its owner may not read it, it went
    // missing) or the task names the path itself, so that whoever named it learns that
    // nothing was judged; a link or special file met in a folder is passed by, as a walk
    // passes it, and is no failure.
    void Skip(TaskRun& run, const std::string& native, bool failure) {
        ++run.skipped;
        if (run.task.ScanType != ScanTypeCustom) return;
        const std::u16string path = platform::FromUtf8(native);
        const auto& named = run.task.Paths;
        if (!failure && std::find(named.begin(), named.end(), path) == named.end()) return;
        reporter_.Result(run, run.Progress(), {kResultError, path, {}, run.scanned, run.infected, {}, 0, 0}, 0);
    }

    // A path the custom task names that lies in the product's own folders, which scans
    // leave out: reported at once as a file that ended unscanned, and why, so that whoever
    // named it learns that nothing was judged there. A file or folder walked past inside a
    // named folder is not.
    void LeftOut(TaskRun& run, const std::string& native) {
        reporter_.Result(run, run.Progress(),
                         {kResultError, platform::FromUtf8(native), std::u16string(kFileEndLeftOut), run.scanned,
                          run.infected, {}, 0, 0},
                         0);
    }

    // Judges one file the walk opened (with the service's own rights: the judge asks the
    // kernel about writers), reports it and counts it.
    void JudgeFile(TaskRun& run, int fd, const std::string& native, bool countKb) {
        // The one status call of the file: it tells the type and size here, and keys the
        // scan cache's record.
        Judging::JudgedFile file;
        file.fd = fd;
        file.statusTakenAt = VerdictFiles::SystemFileTime();
        if (!Judging::StatDescriptor(fd, file.status) || !S_ISREG(file.status.stx_mode)) {
            Skip(run, native, false);
            return;
        }
        file.name = platform::FromUtf8(native);
        const int64_t size = int64_t(file.status.stx_size);
        const Judging::ScanOptions settings = judge_.Options();
        reporter_.Scanning(run, file.name.Get(), run.Progress());
        const Judging::Judgement judgement =
            judge_.Judge(file, {Judging::Occasion::OnDemand, 0, run.cloudServer}, settings);
        // The product's files, and those of a type the settings leave out, are neither
        // scanned nor counted, only walked past; one of the product's the task names is
        // told as left out.
        if (judgement.decidedBy == Judging::DecidedBy::ProductFolder ||
            judgement.decidedBy == Judging::DecidedBy::FileType) {
            if (countKb) run.done += size / 1024;
            if (run.named && judgement.decidedBy == Judging::DecidedBy::ProductFolder)
                LeftOut(run, native);
            return;
        }
        if (judgement.cloudWait) {
            cloud_.Await(run, file.name.Get(), judgement);
            return;
        }
        // Its result tells the progress with the file done (a walk of shares counted its
        // share already).
        if (countKb) run.done += size / 1024;
        reporter_.Judged(run, file, judgement, settings.suggestedAction, run.Progress());
        ++run.scanned;
        if (!judgement.inner.empty()) {
            run.infected += int64_t(judgement.inner.size());
        } else if (judgement.verdict == Judging::FileVerdict::Infected) {
            ++run.infected;
        }
    }

    // The walk is over: the task ends now unless files still wait for the cloud, whose
    // last verdict then ends it.
    void Finish(TaskRun& run) {
        bool endNow = false;
        {
            std::lock_guard hold(run.endLock);
            run.walkOver = true;
            endNow = run.pendingCloudFiles <= 0;
        }
        if (endNow) End(run);
    }

    void End(TaskRun& run) {
        runs_.Remove(run.task.TaskId);
        reporter_.End(run, EndStateOf(run));
        cloud_.Forget(run.task.TaskId);
    }

    // Whether the task ran to its end, and what cut it short: asked while it is registered,
    // as its registry entry keeps its stop request. A walk that was told to stop without a
    // stop request was stopped by the service's stop, or its registry entry went to the stop
    // request that ended it (whose end is then the one told).
    ScanEndState EndStateOf(const TaskRun& run) const {
        if (run.failed) return ScanEndFailed;
        if (run.nothingToScan) return ScanEndNothingToScan;
        if (!run.stopped) return ScanEndFinished;
        if (reports_.IsStopRequested(run.task.TaskId)) return ScanEndStopped;
        return closing_ ? ScanEndServiceStopped : ScanEndStopped;
    }

    Seams::ServiceSite site_;
    Seams::ScanReports& reports_;
    std::atomic<bool> closing_{false};  // the worker ends with the service
    ScanWorkerOptions options_;
    const Judging::FileJudge& judge_;
    TaskRuns runs_;
    // Keeps the running tasks' figures in their logs.
    ScanLogBeat beat_;
    TaskReporter reporter_;
    TaskCloud cloud_;
    // Last: its threads end before what they use.
    ScanPool pool_;
};

}  // namespace

std::unique_ptr<Seams::ScanWorker> MakeScanTaskWorker(const Seams::ServiceSite& site,
                                                      Seams::ScanReports& reports,
                                                      ScanWorkerOptions options) {
    return std::make_unique<ScanTaskWorker>(site, reports, std::move(options));
}

}  // namespace Velnor::Scans
