// The daemon's way to the kernel's file events, as an environment it is handed: the answers
// to held opens, what an event's descriptor is open on and under which name. (The clean
// marks have an environment of their own, clean_marks.h.) The real one is fanotify's
// (fanotify_queue.h); the held opens' tests give their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace fsfilter {

// The fanotify group an event came from: every watched file system but the overlays, or
// the overlays (read on a thread of their own: making an overlay event's descriptor opens
// the file beneath, which the main group sees).
enum class Group : uint8_t { Main = 0, Overlay = 1 };

// One event as the kernel gave it: an open, held until it is answered, or the close of a
// modified file. The descriptor is the receiver's to close; for an open it is also the
// number the kernel knows the open by.
struct FileEvent {
    Group group = Group::Main;
    int fd = -1;
    pid_t pid = 0;
    bool open = false;
};

// What tells whether a file changed: its change and modification times and its size.
struct Stamp {
    int64_t ctimeSec = 0, ctimeNsec = 0, mtimeSec = 0, mtimeNsec = 0;
    uint64_t size = 0;
    bool operator==(const Stamp&) const = default;
};

using FileKey = std::pair<uint64_t, uint64_t>;  // device, inode
struct FileKeyHash {
    size_t operator()(const FileKey& key) const {
        return std::hash<uint64_t>()(key.first * 0x9E3779B97F4A7C15ull ^ key.second);
    }
};

struct FileFacts {
    bool regular = false;
    FileKey key;
    Stamp stamp;
    // Who may write it: its owner and mode (platform::OnlyRootCanWrite).
    uint32_t owner = 0;
    uint32_t mode = 0;
    // No later change of the file can carry this stamp's change time
    // (platform/change_time.h): a verdict for the file as it is now can be kept.
    bool settled = false;
};

class KernelQueue {
  public:
    virtual ~KernelQueue() = default;
    // Answers the open held under `fd` in `group`.
    virtual void Answer(Group group, int fd, bool allow) = 0;
    // The file `fd` is open on; nothing when it cannot be stat'ed.
    virtual std::optional<FileFacts> Describe(int fd) = 0;
    // Its name, read without opening it; nothing when the kernel cannot give it (a path
    // longer than a page).
    virtual std::optional<std::string> NameOf(int fd) = 0;
    // Whether `name`, looked up in the daemon's own mount namespace without following any
    // link, reaches the very file `fd` is open on (platform::NameReachesFile). The name an
    // opener shows is its own namespace's, where any folder may be mounted under any name.
    virtual bool NameReaches(int fd, const std::string& name) = 0;

    // The descriptors process `pid` may have at most (its limit): an event it reads has a
    // number below it. Nothing when it cannot be told.
    virtual std::optional<size_t> DescriptorLimitOf(pid_t pid) = 0;
    // Allows every open of `group` that someone read under a number below `below` and did
    // not answer: the kernel finds an open by its number alone, whoever holds it.
    virtual void AllowNumbersBelow(Group group, size_t below) = 0;
};

}  // namespace fsfilter
