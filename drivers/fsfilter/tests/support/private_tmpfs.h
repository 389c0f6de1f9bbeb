// A memory file system of a test's own, mounted in a private mount namespace of the test
// process, so that the daemon watches only it and it vanishes with the process whatever
// happens; and the daemon program run on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/cpu_ticks.h"
#include "platform/unique_fd.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"

namespace fsfilter_testing {

class PrivateTmpfs {
  public:
    // Call from a process with one thread (before any thread of the test starts).
    PrivateTmpfs();
    ~PrivateTmpfs();
    // Empty when the mount was made; otherwise why not.
    const std::string& Failure() const { return failure_; }
    // The mount point, and the root prefix the daemon and clients share.
    const std::string& Mount() const { return mount_; }
    const std::string& Root() const { return root_.Path(); }
    std::string Write(const std::string& name, const std::string& bytes) const;
    // The same, then waits until no later change could carry the file's change time
    // (platform/change_time.h): only then may a clean verdict for it be kept.
    std::string WriteSettled(const std::string& name, const std::string& bytes) const;
    // Waits the same for the file at `path` as it is now (after a chown, say).
    static void Settle(const std::string& path);

  private:
    testing_support::TempFolder root_;
    std::string mount_;
    std::string failure_;
};

// The daemon as a child of the test, in its mount namespace, watching `mount`.
class DaemonProcess {
  public:
    DaemonProcess() = default;
    ~DaemonProcess();
    // Starts it and waits until its ports are there; false when it did not come up.
    bool Start(const std::string& program, const std::string& root, const std::string& mount,
               std::chrono::milliseconds scanTimeout = std::chrono::milliseconds(30000));
    // Watching each of `mounts`; descriptorLimit, when not 0, is the most descriptors the
    // daemon may have open.
    bool Start(const std::string& program, const std::string& root,
               const std::vector<std::string>& mounts, std::chrono::milliseconds scanTimeout,
               size_t descriptorLimit = 0);
    // Its log lines (its standard output) go to the file at `path` from its next start.
    void LogTo(const std::string& path) { log_ = path; }
    void Kill(int signal);
    // The exit status once it ended (after Kill), -1 otherwise.
    int Wait();
    pid_t Pid() const { return pid_; }
    // The descriptors it has open now.
    int Descriptors() const;

  private:
    pid_t pid_ = -1;
    std::string log_;
};

// Where a child opens a file: in the test's mount namespace, or in one of its own (a copy
// of the test's mounts, as a container or `ip netns exec` has).
enum class Namespace { Test, Own };

// Opens the file in a child process (the scanner's own process is never held) and
// returns 0 or the errno of the open.
int OpenInChild(const std::string& path, int flags = 0, Namespace where = Namespace::Test);

// The same, without waiting (as user `as`, when not root): the child's pid, for WaitOpen.
pid_t StartOpenInChild(const std::string& path, Namespace where = Namespace::Test, uid_t as = 0);
// 0 or the errno of the open; -1 when the child did not end within `limit` (it is then
// left running).
int WaitOpen(pid_t child, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Opens `inside` in a child that runs in a container-like root: a mount namespace of its
// own whose root is an overlay of lower/upper/work under `layers` (the overlay is mounted
// there, never seen by the test's namespace). 0, the errno of the open, or -1 when the
// overlay cannot be made.
int OpenInOverlayRoot(const std::string& layers, const std::string& inside);

// A file below a path longer than the kernel can name at once: the folders below `base`
// (each name short) whose path with the file's name is longer than `length` bytes.
std::vector<std::string> DeepFolders(const std::string& base, size_t length);
// Makes the folders and writes the file through them; false when that failed.
bool WriteBelow(const std::string& base, const std::vector<std::string>& folders,
                const std::string& name, const std::string& bytes);
// Opens the file in a child process, walking to it folder by folder: 0 or the errno of
// the open.
int OpenBelowInChild(const std::string& base, const std::vector<std::string>& folders,
                     const std::string& name);

// In a child with a user and a mount namespace of its own (as `unshare -Urm` makes one),
// mounts a tmpfs at `point` (an existing folder), writes `bytes` to `point/name`, then
// opens the file again and again, from a process of that namespace, until an open fails
// with EPERM or `limit` passes. 0 once one was refused, -1 after the limit, else the step
// that failed (1 namespace, 2 mount, 3 write).
int RefusedInChildNamespace(const std::string& point, const std::string& name, const std::string& bytes,
                            std::chrono::milliseconds limit);

// What became of a file that a user, in a user and mount namespace of its own (as `unshare
// -Urm` makes one), put under the program folder's name: refused at its open, opened, or
// (not opened) only written.
enum class UserNamespace { Refused = 10, Judged = 0, Passed = 7, Written = 8 };

// As `uid`, from `root` (the test's root): a user namespace of its own and a mount
// namespace in it; a tmpfs mounted at `point` (below root), watched (an EVIL file there is
// refused) before it is moved onto `program` (below root, the program folder's name); then
// `bytes` are written to program/name and, when `open`, opened there. The step that failed
// otherwise (2 mount, 3 write, 4 never watched, 5 move).
int PutUnderProgramFolderInOwnNamespace(const std::string& root, uid_t uid, const std::string& point,
                                        const std::string& program, const std::string& name,
                                        const std::string& bytes, bool open = true);

// The marks of every fanotify group process `pid` holds, one line each as the kernel tells
// them (/proc/PID/fdinfo: "fanotify sdev:..." a file system's, "fanotify mnt_id:..." a
// mount's, "fanotify ino:... sdev:..." an inode's).
std::vector<std::string> FanotifyMarks(pid_t pid);
// Whether one of them is an inode mark of the file at `path` (a clean mark).
bool HoldsMarkOf(pid_t pid, const std::string& path);

// Writes `text` to the existing file `path` in one write (what /proc's maps take); false
// when it could not.
bool WriteText(const char* path, const std::string& text);

// A child that has `file` (a name in `folder`) open for writing and mapped shared, as
// `uid` (0: root): it writes `bytes` at the start through the mapping, sets the file's
// times when `touch`, and keeps both until told to end (or, when `keep` is false, ends at
// once, its close the last).
class MappedWriter {
  public:
    MappedWriter(const std::string& folder, const std::string& file, uid_t uid, const std::string& bytes,
                 bool touch, bool keep);
    ~MappedWriter() { Wait(); }
    MappedWriter(const MappedWriter&) = delete;
    MappedWriter& operator=(const MappedWriter&) = delete;
    // True once the child wrote through its mapping.
    bool Wrote();
    // Ends it: its exit status.
    int Wait();

  private:
    pid_t pid_ = -1;
    platform::UniqueFd ready_, end_;
};

using testing_support::CpuTicks;
using testing_support::CpuTicksWith;

// Waits for a condition, polling, up to a deadline.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return testing_support::WaitUntil(condition, limit, std::chrono::milliseconds(5));
}

}  // namespace fsfilter_testing
