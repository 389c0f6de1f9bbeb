// Which mounts of the service's own mount namespace hold files that a rule of the judge's
// names stage (the product's folders, the path exclusions, the restore pins) may name, so
// that the name of a file on any other mount is never read for that stage.
//
// A file on mount M is named, in this namespace, by a path that begins with M's mount point;
// a rule's path can match such a name only where one of the two paths lies on or under the
// other, whole components compared. The mounts that no rule relates to are kept aside by
// their mount ids (statx's STATX_MNT_ID), from the mount table of /proc/self/mountinfo.
//
// Every doubt reads the name: a mount id the table lacks (another namespace's, or one
// mounted since), a table that changed or is a second old (a folder above a mount point can
// be renamed without any change event), rules other than those the table was related to, a
// table being read by another thread, no table at all. The table's watch (MountTableWatch)
// counts the kernel's words that it changed, so that no open pays a system call for that
// question. The table is read again after a change,
// when the rules change, at most every 100 ms for an unknown id, and once it is a second
// old where a skip would trust it. Only an open that comes before the watch has woken to
// a mount change, or within that second after a folder above a mount point was renamed,
// can be judged by the older table; such an open is scanned where a rule would have let it
// through by its name, never the other way round.
//
// Threads: any number at once; one of them reads the table while the others ask for names.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velnor/volumes/mount_table_watch.h"
#include "velnor/judging/exclusions.h"

namespace Velnor::Judging {

class NamedMounts {
  public:
    // `folders`: the rules' paths that never change (the program folders). `table`: the
    // process's watch of its mount table; null: a watch of its own.
    explicit NamedMounts(std::vector<std::u16string> folders,
                         std::shared_ptr<const Velnor::Volumes::MountTableWatch> table = nullptr);
    NamedMounts(const NamedMounts&) = delete;
    NamedMounts& operator=(const NamedMounts&) = delete;

    // Whether a rule may name a file on mount `mountId`: the fixed folders, `dataFolder`
    // and the paths of `rows` (null: none), which are told apart by their pointer.
    bool MayName(uint64_t mountId, std::u16string_view dataFolder,
                 const std::shared_ptr<const ExclusionList::Rows>& rows);

    // Whether a name that begins with the mount point `point` may match the rule's `path`.
    static bool Related(std::u16string_view point, std::u16string_view path);

  private:
    struct View;
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<const View> Current() const;
    // A view of the table read now for these rules; null when another thread reads it or
    // the table cannot be read.
    std::shared_ptr<const View> Rebuild(std::u16string_view dataFolder,
                                        const std::shared_ptr<const ExclusionList::Rows>& rows);

    const std::vector<std::u16string> folders_;
    const std::shared_ptr<const Velnor::Volumes::MountTableWatch> table_;
    mutable std::mutex current_;       // guards view_ (the pointer) for a copy or a swap
    std::shared_ptr<const View> view_;
    std::mutex reading_;  // one reader of the table at a time
};

}  // namespace Velnor::Judging
