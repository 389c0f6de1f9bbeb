// The walk of a scan task: which files a custom, quick, removable-drive or full scan opens,
// over the file system as the task's owner sees it (task_file_system.h), each handed to the
// sink opened, for the sink to judge and count.
//
// The rules: links are never followed (the kernel's names of unlinked program images
// excepted), FIFOs, sockets and devices are never opened, a file the owner cannot open is
// skipped and counted so (and so is a named path that is not there), and a folder of the
// product (as the sink decides, by its identity) is not entered (one a custom scan names
// is handed back as left out, and so is a file it names in such a folder). A custom scan's folder
// stands for its immediate entries, in listed order; a volume's walk stays on the volume's
// mount (other file systems mounted inside it are volumes of their own; a btrfs subvolume,
// which has a device number of its own but is no mount, is walked as the volume's).
//
// Progress: a volume's walk counts KB (the sink adds each file's). A custom or quick scan's
// whole is kListWhole, split in equal shares among the entries it names (a named folder's
// entries standing in its place), and a folder's share among its own entries, level by
// level: a custom scan reads each folder's listing whole before walking it, for its count
// (the names of the folders on the path being walked are held meanwhile). The part walked
// moves to the end of a file's share as the file is handed over (so that its result tells
// the part walked with it, the last file's the whole), and to the end of any other entry's
// share as the walk leaves it: it moves file by file inside a big folder, never goes back,
// and ends at the whole exactly. Deep down, where a folder's share is smaller than its
// count of entries, some entries own none.
//
// Threads: one walk on one thread; the sink is called on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "task_file_system.h"

namespace Velnor::Scans {

class WalkSink {
  public:
    virtual ~WalkSink() = default;
    // Blocks while the task is paused; false once it is to stop.
    virtual bool GoOn() = 0;
    // Progress: the whole grows by `total`, the part walked by `done`.
    virtual void AddTotal(int64_t total) = 0;
    virtual void Advance(int64_t done) = 0;
    // A path the owner could not open or that is not there (failure), or a link or special
    // file no scan opens.
    virtual void Skipped(const std::string& path, bool failure) = 0;
    // Whether the folder `name` in the folder open as `at`, walked to as `path`, is one of
    // the product's.
    virtual bool ProductFolder(int at, const char* name, const std::string& path) = 0;
    // A folder a custom scan names that is one of the product's: not listed.
    virtual void LeftOut(const std::string& path) = 0;
    // A file opened for reading, found as `path`; countKb: progress counts its KB.
    virtual void File(platform::UniqueFd file, const std::string& path, bool countKb) = 0;
};

class TaskWalk {
  public:
    // The whole of a custom or quick scan's progress: fine enough that shares stay
    // non-empty many levels down, small enough that a reporter may scale it by up to 2^23.
    static constexpr int64_t kListWhole = int64_t{1} << 40;

    TaskWalk(WalkFileSystem& files, WalkSink& sink) : files_(files), sink_(sink) {}

    // A custom scan of the named paths.
    void Custom(const std::vector<std::u16string>& paths);
    // A quick scan of program images (an unlinked one named by its /proc map_files link).
    void Images(const std::vector<std::u16string>& images);
    // Removable-drive and full scans: each root's tree, on its own mount.
    void Volumes(const std::vector<std::u16string>& roots);

  private:
    struct Listed {
        std::string path;
        unsigned char type;  // as its folder's listing gave it (DT_UNKNOWN: not known)
    };
    // A stretch of the whole: the part walked before it, and its size.
    struct Share {
        int64_t start = 0;
        int64_t size = 0;
        int64_t End() const { return start + size; }
        // The share of entry `index` of `count`; the `count` shares add up to this one.
        Share Of(size_t index, size_t count) const;
    };
    std::vector<Listed> Expand(const std::vector<std::u16string>& paths);
    void List(const std::vector<Listed>& paths, bool images);
    // share: a custom scan's folder, whose progress moves within it; none: a volume, whose
    // progress the sink counts in KB.
    void Tree(const std::string& root, bool stayOnMount, std::optional<Share> share);
    // Whether the file a custom scan names lies in one of the product's folders, however
    // its path spells the folder.
    bool InProductFolder(const std::string& file);
    void Named(const std::string& path, bool followLink);
    // The part walked moves on to `mark` (of the current list's whole), never back.
    void AdvanceTo(int64_t mark);

    WalkFileSystem& files_;
    WalkSink& sink_;
    int64_t reached_ = 0;  // the part of the current list's whole told to the sink
};

}  // namespace Velnor::Scans
