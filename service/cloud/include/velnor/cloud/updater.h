// The update client: asks the update server whether newer signatures or a newer program
// exist, fetches them and brings them in, reporting to clients through the host's events.
//
// One run (ApplyUpdate) checks, then takes one road: a complete database package, a single
// package (the program, or one database version) or a chain of database patches. Database
// roads build a staged set (signature_swap.h): patches are applied one after another onto
// that one staged copy of the current set; the staged set is loaded by a test engine, then
// swapped in whole, and only then is "update applied" (event 24) sent. A failed run sends
// event 27 and leaves the signature folder as it was. Every package is taken only when its
// signature, made for the kind and version it was offered as, verifies against the
// publisher key the suite was installed with (package_signature.h); a program package must
// also be newer than the running build, and a database (complete, single or each patch of a
// chain) newer than the running set, unless no set is loaded. A check without the engine's
// versions asks only for a complete database. Each run ends with the log line "Update run
// ended: <outcome>".
//
// Threads: Start runs the update-check thread and the update-apply thread, each waiting on
// its own event and the host's stop event; Stop (or the destructor) joins them after the
// host's stop event was set. CheckUpdate and ApplyUpdate may also be called directly (one
// apply at a time: a second one only repeats the progress). Request entry points may be
// called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "velnor/cloud/package_signature.h"
#include "velnor/cloud/signature_swap.h"
#include "velnor/cloud/update_check.h"
#include "velnor/cloud/update_host.h"

namespace Velnor::Cloud {

class Updater {
  public:
    // swap: how the signature swap runs (its defaults, but for tests).
    explicit Updater(UpdateHost& host, SwapOptions swap = {});
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Start-up, before the engine loads: completes or undoes a swap a crash cut short and
    // clears the work area. True when a signature folder exists afterwards.
    static bool RecoverAtStartup(UpdateHost& host);

    void Start();
    // Joins the threads; the host's stop event must be set first.
    void Stop();

    // Request kind 3 and the scheduled update tasks: a run, whatever a client stopped before.
    void RequestApply() {
        stopHeld_ = false;
        applyEvent_.Set();
    }
    // The run the service makes of its own at the end of start-up: none while a client's
    // stop holds (it stopped a run since the service started, the start-up download among
    // them), so that a stopped update stays stopped until one is asked for or scheduled.
    // True when the run was woken.
    bool RequestUnaskedApply();
    // Request kind 54: repeats the progress while a run goes on, else wakes the check.
    void RequestCheck();
    // Request kind 53 (administrators only): the running run's transfer ends at once and
    // the run fails (event 27, never followed by event 8) with nothing of it applied or
    // recorded; the stop holds against the service's own runs (RequestUnaskedApply).
    // Without a run it does nothing.
    void RequestStop();

    UpdateCheckResult CheckUpdate();
    // At start-up when no engine could load, before Start: fetches a complete database when
    // the server demands one. It is a run as ApplyUpdate's are: request 53 ends its
    // download, and it does nothing while another run goes on.
    void CheckFullDatabaseUpdate();
    // One update run; true when a new set or program was brought in.
    bool ApplyUpdate();

    bool UpdateAvailable() const { return updateAvailable_; }
    bool InProgress() const { return inProgress_; }
    double CurrentProgress() const { return progress_; }

  private:
    enum class Road { Failed, Staged, Handed, Nothing };
    UpdateCheckResult Check(const UpdateSettings& settings);
    // The answer of a check (full: the complete-database question); nullopt after event 27.
    std::optional<CheckAnswer> Ask(const UpdateSettings& settings, const EngineVersions& versions,
                                   bool full);
    std::optional<EngineVersions> WaitForEngine(const UpdateSettings& settings);
    Road DownloadProgramUpdate(const UpdateCheckResult& result, const UpdateSettings& settings);
    Road DownloadFullDatabase(const UpdateCheckResult& result, const UpdateSettings& settings);
    Road DownloadDatabasePatches(const UpdateCheckResult& result, const UpdateSettings& settings);
    bool CommitSignatureSet(const UpdateCheckResult& result);
    bool Download(const std::string& url, const UpdateSettings& settings);
    bool ExtractPackage(const std::string& destination, const UpdateSettings& settings);
    bool ApplyPatchManifest(const std::string& source, const std::string& versionFolder,
                            const std::string& output);
    // True when no set is loaded, or when each version is newer than the one before it, the
    // first newer than the running set's; otherwise logs that `what` is refused.
    bool NewerThanRunning(const std::vector<int64_t>& versions, const char* what);
    // True when the package unpacked in folder is signed for kind and version.
    bool Verified(const std::string& folder, PackageKind kind, int64_t version,
                  const UpdateSettings& settings);
    // How a run ended, told to the clients: failed (event 27), no update (8), a set or a
    // program in place (24, through the host's store). Each is counted.
    Road Fail();
    void SendFailed();
    void NoUpdate();
    void Applied(const ServiceSystemInfoRequest& info);
    double BroadcastUpdateProgress(double done, double total, double last, double explicitValue);
    // Runs work each time request is set, until the host's stop event is.
    void ServeRequests(platform::Event& request, const std::function<void()>& work);
    bool Stopping();
    // The service stops, or a client asked the running run to stop.
    bool Cancelled();

    UpdateHost& host_;
    UpdateFolders folders_;
    const SwapOptions swap_;
    platform::Event checkEvent_{platform::ResetMode::kManual};
    platform::Event applyEvent_{platform::ResetMode::kManual};
    std::atomic<bool> updateAvailable_{false}, inProgress_{false}, failed_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> stopHeld_{false};  // a client's stop holds until a run is asked for
    std::atomic<double> progress_{0};
    std::atomic<uint64_t> told_{0};  // the ends told so far: a run sees whether it told its own
    std::thread checkThread_, applyThread_;
};

// The Linux form of the "connected to the internet" test for the update server at baseUrl:
// true when its host is a loopback address, or when an interface other than loopback is up
// with an address.
bool IsConnected(const std::u16string& baseUrl);

// "%s/api/Services/V1/%lld/%d/%d/%d?architecture=2&appType=2&lang=en".
std::string SinglePackageUrl(const std::u16string& baseUrl, int64_t version, int32_t kind,
                             int32_t operatingSystem, int32_t channel);

// True for the signature file names a package may bring: gms|gbs|pes|uas, optionally four
// digits, then ".cdb".
bool IsSignatureFileName(std::string_view name);

}  // namespace Velnor::Cloud
