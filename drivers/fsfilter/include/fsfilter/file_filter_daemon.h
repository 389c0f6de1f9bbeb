// The file filter daemon: holds each open of a file on the watched file systems (fanotify
// permission events) until the service's real-time client has given its verdict over the
// scan port, refuses the opens of infected files (FAN_DENY: the open fails with EPERM),
// and asks again when a modified file is closed (FAN_CLOSE_WRITE).
//
// File systems are watched whole (filesystem marks), so an open is seen whichever mount
// namespace it comes from and through whichever mount of the file system; where the kernel
// refuses a filesystem mark, the mount is watched instead. Overlay file systems are
// watched through a fanotify group of their own, read on a thread of its own: making the
// descriptor of an overlay file's event opens the file beneath, which the main group then
// sees from the daemon itself and allows at once.
//
// The client receives each event's read-only descriptor with the answer to its "create
// section" command and scans that, never the path. A clean verdict becomes an inode ignore
// mark that the kernel drops when the file is written, so a known clean file opens without
// leaving the kernel; infected files are never marked. The marks are bounded and flushed
// whenever a scanner connects or tells that its signature set changed; a verdict asked
// before such a change answers the opens that wait for it but is not remembered.
//
// Time-outs: no reply within the scan time-out and the open goes on unscanned; no verdict
// within it after the reply and the client is sent an abort, then given one more second.
// A file whose scan timed out is scanned again at its next open. If the daemon ends, the
// kernel lets every held open complete.
//
// Bounds: the opens held, the close scans waiting and the scan requests the client has not
// yet taken are bounded (the first two by the descriptors the process may open). An open
// that finds no room goes on at once, unscanned and not remembered, as after a time-out;
// a close scan that finds none is dropped (the file is scanned at its next open). Opens
// are sent to the client before close scans.
//
// Runs on one thread, Run() until Stop() (async-signal-safe) or a fatal error, with one
// more thread that only reads the overlay group's events. The threads that read events
// never open a watched file.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
    // Watched file systems, by a mount point of each. Unset: every local file system
    // (block-device file systems, tmpfs and overlays, as they are mounted) at the real
    // root; none under a test root ($VELNOR_ROOT).
    std::optional<std::vector<std::string>> mounts;
    std::chrono::milliseconds scanTimeout{30000};
    size_t maxIgnoreMarks = 65536;
    // Scan requests sent that the client has not taken yet (its queue).
    size_t maxUntaken = 32;
    // Where the daemon's own lines go (none when empty).
    std::function<void(std::string_view)> log;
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

// One line of /proc/self/mountinfo.
struct MountEntry {
    std::string point;         // unescaped
    std::string type;
    std::string source;
    std::string superOptions;  // as written (escaped)
};
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// The layer folders of an overlay's super options (lowerdir, upperdir, the "+=" forms,
// datadir), unescaped; empty when none can be read.
std::vector<std::string> OverlayLayers(std::string_view superOptions);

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
