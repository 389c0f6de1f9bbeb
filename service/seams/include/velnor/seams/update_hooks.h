// What the service asks of the update client: the full signature update at start-up, and
// the control of the update that requests drive (apply now, check now, stop the download,
// how far the running update is).
//
// The host calls RecoverAtStartup before its first engine load, Start once start-up has
// ended and Stop when the service stops.
//
// Threads: any member from any thread; FullDatabaseUpdate may take minutes.
#pragma once

#include <cstdint>
#include <optional>

namespace Velnor::Seams {

class UpdateHooks {
  public:
    virtual ~UpdateHooks() = default;
    // Completes or undoes a signature update that was cut short.
    virtual void RecoverAtStartup() {}
    // Starts the update client's own threads, and one update run unless an administrator
    // stopped the start-up download (that stop holds until an update is asked for or
    // scheduled).
    virtual void Start() {}
    // Ends them; no update runs afterwards.
    virtual void Stop() {}
    // Downloads and places a whole signature set; true when one is in place (the host then
    // loads the engine).
    virtual bool FullDatabaseUpdate() = 0;
    // False when no update server is named: updates are off, and requests 3 and 54 only
    // tell the client so (event 49).
    virtual bool IsSetUp() { return true; }
    // Request 3: apply the downloaded update now.
    virtual void ApplyNow() = 0;
    // Request 54 while no update runs: check for one now.
    virtual void CheckNow() = 0;
    // Request 53 (administrators only): the running download stops.
    virtual void StopDownload() = 0;
    // The percentage of the running update, or nothing while none runs.
    virtual std::optional<int32_t> RunningProgress() const = 0;
};

}  // namespace Velnor::Seams
