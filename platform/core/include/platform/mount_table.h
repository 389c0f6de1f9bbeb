// The mount table as the kernel writes it (/proc/PID/mountinfo, proc(5)), read by every part
// that needs a namespace's mounts: the file filter daemon's mount watch, the service's
// volumes and named mounts, the full and quick scans' local volumes.
//
// A line is "id parent major:minor root point options [optional...] - type source super",
// one space between fields; root, point, type and source carry a space, tab, newline or
// backslash as an octal escape ("\040"). Whoever decides what a mount is for (which types
// hold files, which mounts are volumes) does so on the entries; this only reads them.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One mount as the kernel describes it. The first six fields are also what a description of
// a single mount by its id gives (statmount); the mount table adds the device and the root.
struct MountEntry {
    uint64_t id = 0, parent = 0;
    std::string point;         // where it is mounted, in the namespace from its root
    std::string type;          // "ext4"; "fuse.sshfs" for a file system type with a subtype
    std::string source;        // "/dev/sda1", "tmpfs", ...; empty where the mount names none
    std::string superOptions;  // as the table writes them: still escaped (a ',' inside an
                               // option stays "\054", so that the list splits at its commas)
    uint64_t device = 0;       // st_dev of the mounted file system (makedev(major, minor))
    std::string root;          // the folder of the file system mounted there ("/": all of it)
    bool operator==(const MountEntry&) const = default;
};

// The mounts of a mount table, in its order. A line the kernel would not write (fields
// missing, no "-" before the type, an id that is not a number from 1 up, a device number
// that is not major:minor) is left out; the rest of the table is still read.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// A field with the table's octal escapes (a backslash and three octal digits) undone; any
// other backslash stays as it is.
std::string UnescapeMountField(std::string_view field);

}  // namespace platform
