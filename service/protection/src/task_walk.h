// The walk of a scan task: which files a custom, quick, removable-drive or full scan opens,
// over the file system as the task's owner sees it (task_file_system.h), each handed to the
// sink opened, for the sink to judge and count.
//
// The rules: links are never followed (the kernel's names of unlinked program images
// excepted), FIFOs, sockets and devices are never opened, a file the owner cannot open is
// skipped and counted so (and so is a named path that is not there), and a folder of the product (as the sink decides, by its identity) is not
// entered. A custom scan's folder stands for its immediate entries, in listed order, and
// progress counts them; a volume's walk stays on the volume's device (other file systems
// mounted inside it are volumes of their own) and progress counts KB.
//
// Threads: one walk on one thread; the sink is called on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "task_file_system.h"

namespace Velnor::Protection {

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
    // A file opened for reading, found as `path`; countKb: progress counts its KB.
    virtual void File(platform::UniqueFd file, const std::string& path, bool countKb) = 0;
};

class TaskWalk {
  public:
    TaskWalk(WalkFileSystem& files, WalkSink& sink) : files_(files), sink_(sink) {}

    // A custom scan of the named paths.
    void Custom(const std::vector<std::u16string>& paths);
    // A quick scan of program images (an unlinked one named by its /proc map_files link).
    void Images(const std::vector<std::u16string>& images);
    // Removable-drive and full scans: each root's tree, on its own device.
    void Volumes(const std::vector<std::u16string>& roots);

  private:
    struct Listed {
        std::string path;
        unsigned char type;  // as its folder's listing gave it (DT_UNKNOWN: not known)
    };
    std::vector<Listed> Expand(const std::vector<std::u16string>& paths);
    void List(const std::vector<Listed>& paths, bool images);
    void Tree(const std::string& root, bool stayOnDevice, bool countKb);
    void Named(const std::string& path, bool followLink);

    WalkFileSystem& files_;
    WalkSink& sink_;
};

}  // namespace Velnor::Protection
