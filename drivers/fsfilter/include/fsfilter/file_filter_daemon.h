// The file filter daemon: owns the fanotify groups that hold each open of a file on the
// watched file systems (permission events) and the closes of written files, and marks the
// file systems as they are mounted, in any mount namespace (src/mount_watch.h). It judges
// nothing itself.
//
// Who reads the opens. The groups are the daemon's until the service's scan client asks
// for them (command 4 of the scan port): then the daemon stops reading, and once nothing
// it read waits unanswered it hands the client the three groups (the opens, the closes,
// the overlays' opens) with the scan time-out. From then on the client alone reads,
// judges and answers every open, and sets and drops the clean marks (the service's reader,
// drivers/fsreader). While no client reads them, the daemon answers by the fail-safe rule
// alone: every open goes on at once, unjudged, and every close is dropped; the log says how
// many went so.
//
// Taking them back. When the scan connection ends, however it ended, or the client that
// reads answered nothing on the abort port for the scan time-out (less than the kernel's
// lease-break time, read at each look: its marks stood only while its leases held), the
// daemon retires the groups (the client holds copies of them and may read on): fresh
// ones take their place, marked anew by the mount work, and the old ones lose every mark.
// What they still queue goes on, and so does every open the client read and did not answer,
// by the numbers of its descriptors (the kernel finds an open by its number alone, whoever
// read it); a silent client's leases are given back, so that no writer waits for the
// kernel to break them. Then the daemon reads the fresh groups and logs how many opens it
// let go so. If the daemon ends, the groups end with the last copy of them: the kernel
// lets every open still held complete.
//
// Its parts (src/): the groups (fanotify_queue.h), the client ports and the hand-over
// (client_ports.h), the mount watch (mount_watch.h, proc_mounts.h) on a thread of its own
// (mount_worker.h), and the loop that waits on the rest (file_filter_daemon.cpp). What it
// shares with the client (the ports' records, the groups' events, the silence limit, the
// settings key) is drivers/fsprotocol, below both; it links nothing of the client's reader.
//
// Runs on one thread, Run() until Stop() (async-signal-safe) or a fatal error, with two
// more: one that reads the overlays' group while the daemon reads, and the mount work's,
// so that no open waits behind a mount being marked.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsprotocol/settings.h"

namespace fsfilter {

struct DaemonOptions {
    // Watched folders: the file system each lies on, and every local file system mounted
    // below it in any mount namespace. Unset: "/", every local file system; none under a
    // test root ($VELNOR_ROOT).
    std::optional<std::vector<std::string>> mounts;
    // How long an open waits for the scan client's verdict before it goes on unjudged.
    std::chrono::milliseconds scanTimeout{30000};
    // Where the daemon's own lines go (none when empty).
    std::function<void(std::string_view)> log;
};
// The options from the settings (kSettingsKey, fsprotocol/settings.h), or the defaults
// where a value is missing or unreadable.
DaemonOptions ReadSettings();

class FileFilterDaemon {
public:
    // Sets up fanotify, the file systems' marks and the three ports. Null and a reason on failure;
    // *unavailable is set when the kernel has no fanotify permission events.
    static std::unique_ptr<FileFilterDaemon> Create(const DaemonOptions& options,
                                                    std::string* error, bool* unavailable);
    ~FileFilterDaemon();

    // Serves until Stop(); returns 0, or an errno value after a fatal error. Before it
    // returns it tells the client that reads the opens that it is unloading.
    int Run();
    void Stop();  // from any thread or a signal handler

    struct Impl;

private:
    explicit FileFilterDaemon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace fsfilter
