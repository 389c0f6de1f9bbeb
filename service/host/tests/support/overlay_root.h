// A container's root for the test process and all it starts (the service among them): a
// mount namespace of the test's own whose root is an overlay of the machine's root file
// system (its lower layer, only read) with its upper layer on a memory file system of the
// test's. Files the test writes lie in the upper layer. That memory file system is also
// mounted at Layers() in the new root (a name of this process's own: a file filter watches
// that name in every mount namespace, other tests' included), where the file filter is told to watch it, as a file
// filter on a machine watches the file systems beneath its containers' overlays: an open
// of an overlay's file reaches it as an open of the layer's file, named as the layer names
// it, which is the overlay's name for it where the overlay is the root. Nothing is written to
// the machine's root file system; the mounts go with the namespace.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/testing/test_mounts.h"

namespace overlay_root {

class OverlayRoot {
  public:
    // Call from a process with one thread (before any thread of the test starts).
    OverlayRoot() { Make(); }
    // Empty when the root was made; otherwise why not.
    const std::string& Failure() const { return failure_; }
    // Where the memory file system beneath the overlay is mounted in the new root.
    const std::string& Layers() const { return layers_; }

  private:
    void Make() {
        if (::geteuid() != 0) return Fail("needs root for mounts");
        if (!testing_support::KernelHasFileSystem("overlay")) return Fail("the kernel has no overlay file system");
        if (::unshare(CLONE_NEWNS) != 0) return Fail("no private mount namespace");
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("private mounts");
        // The memory file system over this namespace's /tmp: the upper layer, the overlay's
        // work folder and the new root's mount point.
        if (::mount("velnor-layers", "/tmp", "tmpfs", 0, "size=512m,mode=0755") != 0) return Fail("a tmpfs on /tmp");
        for (const char* folder : {"/tmp/upper", "/tmp/work", "/tmp/root"}) ::mkdir(folder, 0755);
        if (::mount("velnor-root", "/tmp/root", "overlay", 0, "lowerdir=/,upperdir=/tmp/upper,workdir=/tmp/work") != 0)
            return Fail("an overlay of the root file system");
        const std::string layers = "/tmp/root" + layers_;
        ::mkdir(layers.c_str(), 0755);
        ::mkdir("/tmp/root/.old-root", 0700);
        if (::mount("/tmp", layers.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount("proc", "/tmp/root/proc", "proc", 0, nullptr) != 0 ||
            ::mount("/dev", "/tmp/root/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            ::mount("/sys", "/tmp/root/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return Fail("the mounts of the new root");
        if (::syscall(SYS_pivot_root, "/tmp/root", "/tmp/root/.old-root") != 0) return Fail("pivot_root");
        if (::chdir("/") != 0 || ::umount2("/.old-root", MNT_DETACH) != 0) return Fail("leaving the old root");
        ::rmdir("/.old-root");
    }
    void Fail(const std::string& step) { failure_ = step + ": " + std::strerror(errno); }

    std::string layers_ = "/velnor-layers-" + std::to_string(::getpid());
    std::string failure_;
};

}  // namespace overlay_root
