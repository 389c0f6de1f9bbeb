// The file filter daemon: holds each open of a file on the watched file systems (fanotify
// permission events) until the service's real-time client has given its verdict over the
// scan port, refuses the opens of infected files (FAN_DENY: the open fails with EPERM),
// and asks again when a modified file is closed (FAN_CLOSE_WRITE).
//
// The client receives each event's read-only descriptor with the answer to its "create
// section" command and scans that, never the path. A clean verdict becomes an inode ignore
// mark that the kernel drops when the file is written, so a known clean file opens without
// leaving the kernel; infected files are never marked. The marks are bounded and flushed
// whenever a scanner connects (its signature set may be new).
//
// Time-outs: no reply within the scan time-out and the open goes on unscanned; no verdict
// within it after the reply and the client is sent an abort, then given one more second.
// If the daemon ends, the kernel lets every held open complete.
//
// Runs on one thread: Run() until Stop() (async-signal-safe) or a fatal error. The thread
// that reads events never opens a watched file.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fsfilter {

// The daemon's settings: registry key SYSTEM\CurrentControlSet\Services\vfsflt, values
// "LocalScanTimeout" (4 bytes, little-endian milliseconds) and "WatchedMounts" (text, one
// mount point a line).
inline constexpr std::string_view kSettingsKey = "SYSTEM\\CurrentControlSet\\Services\\vfsflt";

struct DaemonOptions {
    // Watched mounts. Unset: every local file system (block-device file systems and
    // tmpfs, as they are mounted) at the real root; none under a test root ($VELNOR_ROOT).
    std::optional<std::vector<std::string>> mounts;
    std::chrono::milliseconds scanTimeout{30000};
    size_t maxIgnoreMarks = 65536;
};
// The options from the settings, or the defaults where a value is missing or unreadable.
DaemonOptions ReadSettings();

// The rules that decide which names are scanned (five connection paths: 0 protected
// folder, 1 data folder, 2 and 3 excluded folders, 4 excluded file). Folders compare on
// path-component boundaries with exact case.
struct TargetRules {
    std::vector<std::string> paths = std::vector<std::string>(5);
    // The service's own database files, never scanned.
    bool IsServiceDatabase(std::string_view name) const;
    // True when the name is scanned: not a database file, not under folders 0, 2 or 3 (an
    // empty one excludes every name) and not file 4.
    bool IsTarget(std::string_view name) const;
};
// True when `name` is `folder` or lies below it.
bool UnderFolder(std::string_view name, std::string_view folder);

class FileFilterDaemon {
public:
    // Sets up fanotify, the marks and the three ports. Null and a reason on failure;
    // *unavailable is set when the kernel has no fanotify permission events.
    static std::unique_ptr<FileFilterDaemon> Create(const DaemonOptions& options,
                                                    std::string* error, bool* unavailable);
    ~FileFilterDaemon();

    // Serves until Stop(); returns 0, or an errno value after a fatal error. Before it
    // returns it lets every held open go on and tells the client it is unloading.
    int Run();
    void Stop();  // from any thread or a signal handler

    struct Impl;

private:
    explicit FileFilterDaemon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace fsfilter
