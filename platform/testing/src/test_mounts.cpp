#include "platform/testing/test_mounts.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/mount_table.h"

namespace testing_support {

namespace {

std::string Failed(const std::string& step) { return step + ": " + std::strerror(errno); }

// Runs a command of the machine's tools; empty when it succeeded, else its output.
std::string Command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return Failed("popen");
    char buffer[512];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    const int status = ::pclose(pipe);
    if (status == 0) return {};
    return command + " failed: " + (output.empty() ? "exit status " + std::to_string(status) : output);
}

}  // namespace

bool KernelHasFileSystem(const std::string& type) {
    std::ifstream filesystems("/proc/filesystems");
    for (std::string line; std::getline(filesystems, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && line.substr(tab + 1) == type) return true;
    }
    return false;
}

std::string MountLayeredOverlay(const std::string& base) {
    if (!KernelHasFileSystem("overlay")) return "the kernel has no overlay file system";
    for (const char* layer : {"lower", "upper", "overlay"}) std::filesystem::create_directories(base + "/" + layer);
    for (const char* layer : {"lower", "upper"}) {
        const std::string point = base + "/" + layer;
        if (::mount(("velnor-" + std::string(layer)).c_str(), point.c_str(), "tmpfs", 0, "size=32m,mode=0755") != 0)
            return Failed("mounting a tmpfs at " + point);
    }
    std::filesystem::create_directories(base + "/upper/files");
    std::filesystem::create_directories(base + "/upper/work");
    const std::string options =
        "lowerdir=" + base + "/lower,upperdir=" + base + "/upper/files,workdir=" + base + "/upper/work";
    if (::mount("velnor-overlay", (base + "/overlay").c_str(), "overlay", 0, options.c_str()) != 0)
        return Failed("mounting the overlay");
    return {};
}

std::string MountBtrfsWithSubvolumes(const std::string& base) {
    if (!KernelHasFileSystem("btrfs") && std::system("modprobe btrfs >/dev/null 2>&1") != 0 &&
        !KernelHasFileSystem("btrfs"))
        return "the kernel has no btrfs";
    if (::access("/sbin/mkfs.btrfs", X_OK) != 0 && ::access("/usr/sbin/mkfs.btrfs", X_OK) != 0 &&
        ::access("/usr/bin/mkfs.btrfs", X_OK) != 0)
        return "mkfs.btrfs is not installed (btrfs-progs: scripts/setup.sh installs it)";
    const std::string image = base + "/btrfs.img", point = base + "/btrfs", two = base + "/two";
    std::filesystem::create_directories(point);
    std::filesystem::create_directories(two);
    if (std::string why = Command("truncate -s 128M '" + image + "'"); !why.empty()) return why;
    if (std::string why = Command("mkfs.btrfs -q -f '" + image + "'"); !why.empty()) return why;
    if (std::string why = Command("mount -t btrfs -o loop '" + image + "' '" + point + "'"); !why.empty()) return why;
    for (const char* name : {"one", "two"}) {
        if (std::string why = Command("btrfs -q subvolume create '" + point + "/" + name + "'"); !why.empty())
            return why;
    }
    // The same file system again, its subvolume "two" alone: from the loop device the first
    // mount made, which the mount table names as its source.
    std::ifstream table("/proc/self/mountinfo");
    const std::string text{std::istreambuf_iterator<char>(table), {}};
    std::string device;
    for (const platform::MountEntry& mount : platform::ParseMountInfo(text))
        if (mount.point == point) device = mount.source;
    if (device.empty()) return "the btrfs image's mount is not in the mount table";
    return Command("mount -t btrfs -o subvol=two '" + device + "' '" + two + "'");
}

}  // namespace testing_support
