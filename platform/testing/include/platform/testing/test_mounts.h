// File systems a test mounts for itself, of the kinds machines run on beyond ext4 and tmpfs:
// an overlay whose layers lie on two file systems (a container's root), and a btrfs image
// with subvolumes (each with a device number of its own). Call each in a private mount
// namespace of the test's own (unshare(CLONE_NEWNS), mounts private) and below a folder of
// the test's: everything mounted, loop devices included, goes with the namespace.
#pragma once

#include <string>

namespace testing_support {

// Mounts at base/overlay an overlay whose lower layer is a memory file system at base/lower
// and whose upper layer is another at base/upper (its files in base/upper/files). Empty when
// made; otherwise why not (no overlay in this kernel, no right to mount).
std::string MountLayeredOverlay(const std::string& base);

// Makes a btrfs image in base/btrfs.img (base must hold 128 MiB, a memory file system does),
// mounts it at base/btrfs with two subvolumes, base/btrfs/one and base/btrfs/two, and mounts
// subvolume two again at base/two. Empty when made; otherwise why not (no btrfs in this
// kernel, mkfs.btrfs missing: install the project's packages, scripts/setup.sh).
std::string MountBtrfsWithSubvolumes(const std::string& base);

// Whether the kernel knows the file system type (/proc/filesystems).
bool KernelHasFileSystem(const std::string& type);

}  // namespace testing_support
