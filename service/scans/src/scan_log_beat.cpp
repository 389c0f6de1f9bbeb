#include "scan_log_beat.h"

#include <ctime>
#include <string>
#include <vector>

namespace Velnor::Scans {

ScanLogBeat::ScanLogBeat(const Seams::ServiceSite& site, const TaskRuns& runs)
    : site_(site), runs_(runs), thread_([this] { Run(); }) {}

ScanLogBeat::~ScanLogBeat() { Stop(); }

void ScanLogBeat::Wake() {
    std::lock_guard hold(lock_);
    woken_ = true;
    changed_.notify_all();
}

void ScanLogBeat::Stop() {
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void ScanLogBeat::Run() {
    bool failing = false;
    std::unique_lock hold(lock_);
    for (;;) {
        // While no task runs there is nothing to keep until one begins.
        changed_.wait(hold, [&] { return stopping_ || woken_; });
        if (stopping_) return;
        woken_ = false;
        for (;;) {
            hold.unlock();
            const std::string error = Beat();
            // One line when the writes begin to fail, not one a second.
            if (!error.empty() && !failing && site_.log)
                site_.log("Running scans' figures not kept in their logs: " + error);
            failing = !error.empty();
            const bool running = !runs_.All().empty();
            hold.lock();
            if (!running) break;
            if (changed_.wait_for(hold, kInterval, [&] { return stopping_; })) return;
        }
    }
}

std::string ScanLogBeat::Beat() {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::vector<Database::ServiceDatabase::ScanLogProgress> running;
    for (const std::shared_ptr<TaskRun>& run : runs_.All())
        running.push_back({run->Id(), run->scanned.load(), run->infected.load(), now});
    try {
        site_.database.SaveScanLogsProgress(running);
        return {};
    } catch (const std::exception& error) {
        return *error.what() ? error.what() : "the write failed";
    }
}

}  // namespace Velnor::Scans
