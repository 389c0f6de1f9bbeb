// The mount system of the running kernel, for the mount watch: processes and their mount
// namespaces from /proc, mount tables, walks into a namespace through a process's root,
// the marks through the fanotify queue, and fanotify's mount notifications where the kernel
// has them (Linux 6.15 and later). One thread (the daemon's loop).
#pragma once

#include "fanotify_queue.h"
#include "mount_watch.h"
#include "platform/unique_fd.h"

namespace fsfilter {

class ProcMounts final : public MountSystem {
  public:
    explicit ProcMounts(FanotifyQueue& queue);

    // Readable when the kernel told of mounts in a followed namespace (-1 where it cannot).
    int NotificationFd() const { return notifications_.Get(); }
    // Drops what it told: the watch reads the tables again.
    void TakeNotifications();

    std::vector<pid_t> Processes() override;
    std::optional<uint64_t> NamespaceOf(pid_t pid) override;
    std::optional<std::string> MountTable(pid_t member) override;
    std::string FileSystemTable() override;
    std::optional<bool> OnOverlay(pid_t member, const std::string& path) override;
    bool Exists(const std::string& path) override;
    int Mark(const MountToMark& mount, std::string* note) override;
    bool FollowNamespace(pid_t member) override;

  private:
    // What `path` of member's namespace names, as an O_PATH descriptor, walked from the
    // member's root without following any link; *error on failure.
    platform::UniqueFd Walk(pid_t member, const std::string& path, int* error);

    FanotifyQueue& queue_;
    platform::UniqueFd notifications_;
    platform::UniqueFd proc_;
};

}  // namespace fsfilter
