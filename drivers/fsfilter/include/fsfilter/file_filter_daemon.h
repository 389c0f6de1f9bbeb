// The file filter daemon: holds each open of a file on the watched file systems (fanotify
// permission events) until the service's real-time client has given its verdict over the
// scan port, refuses the opens of infected files (FAN_DENY: the open fails with EPERM),
// and asks again when a modified file is closed (FAN_CLOSE_WRITE).
//
// File systems are watched whole (filesystem marks), so an open is seen whichever mount
// namespace it comes from and through whichever mount of the file system; the file systems
// mounted later, in any mount namespace, are watched as they come (src/mount_watch.h).
//
// The client receives each event's read-only descriptor with the request and scans that,
// never the path; it may allow a clean open itself, and then the daemon does not answer it
// again. A clean verdict becomes an inode ignore mark, so a known clean file opens without
// leaving the kernel, but only while nobody can change the file unseen (a write through a
// mapping drops no mark): on a file only root can write, or while the daemon holds a read
// lease on the file, whose break by a writer drops the mark first (src/clean_marks.h). It
// is set only for a file whose change time tells any later change apart, and its record
// lives as long as the mark. An infected verdict drops the file's mark at once. The marks
// are bounded and flushed whenever a scanner connects or tells that its signature set
// changed; a verdict asked before such a change answers the opens that wait for it but is
// not remembered.
//
// A name the scan client's rules leave unscanned (its folders, its excluded file) counts
// only where it reaches that very file in the daemon's own mount namespace: an opener's
// namespace may show any file under those names.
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
// Its parts (src/): the kernel's queue (fanotify_queue.h), the held opens and their rules
// (held_opens.h), the clean marks (clean_marks.h), the client ports (client_ports.h), the
// mount watch (mount_watch.h, proc_mounts.h) on a thread of its own (mount_worker.h), and
// the loop that waits on the rest (file_filter_daemon.cpp).
//
// Runs on one thread, Run() until Stop() (async-signal-safe) or a fatal error, with two
// more: one that only reads the overlay group's events, and the mount work's, so that no
// open waits behind a mount being marked. The threads that read events never open a
// watched file but to hold a lease on one whose mark, set first, hides that open from its
// own group.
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
// watched folder a line).
inline constexpr std::string_view kSettingsKey = "SYSTEM\\CurrentControlSet\\Services\\vfsflt";

struct DaemonOptions {
    // Watched folders: the file system each lies on, and every local file system mounted
    // below it in any mount namespace. Unset: "/", every local file system; none under a
    // test root ($VELNOR_ROOT).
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

// Blocks the signals that tell the daemon of lease breaks (its clean marks' leases), in the
// calling thread and every thread it starts later: they are read through a signalfd, and a
// thread that let one through would end the process. Call before the process starts any
// thread.
void BlockLeaseSignals();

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
