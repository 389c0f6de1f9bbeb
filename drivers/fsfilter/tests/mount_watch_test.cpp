// The mount watch against a system of the test's own: which mounts of a table are watched
// (every local type that holds files, wherever its source; nothing reached through a file
// server; at or below the watched folders), new namespaces found among the processes, and
// tables read again only when they may have changed.
#include "mount_watch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>

namespace {

using namespace fsfilter;

constexpr char kFileSystems[] =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\nnodev\tramfs\nnodev\tdevtmpfs\n\text4\n\txfs\n"
    "\tbtrfs\n\tsquashfs\n\tfuseblk\nnodev\tfuse\nnodev\tnfs4\nnodev\toverlay\n\tiso9660\n";

// A line of a mount table.
std::string Line(uint32_t id, uint32_t parent, const std::string& point, const std::string& type,
                 const std::string& source = "none", const std::string& options = "rw") {
    return std::to_string(id) + " " + std::to_string(parent) + " 0:" + std::to_string(id) + " / " + point +
           " rw,relatime shared:1 - " + type + " " + source + " " + options + "\n";
}

class FakeSystem final : public MountSystem {
  public:
    std::vector<pid_t> Processes() override {
        std::vector<pid_t> out;
        for (const auto& [pid, ns] : namespaceOf) out.push_back(pid);
        return out;
    }
    std::optional<uint64_t> NamespaceOf(pid_t pid) override {
        ++namespaceLooks;
        auto it = namespaceOf.find(pid);
        if (it == namespaceOf.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> MountTable(pid_t member) override {
        auto ns = namespaceOf.find(member);
        if (ns == namespaceOf.end()) return std::nullopt;
        ++tableReads;
        return tables[ns->second];
    }
    std::string FileSystemTable() override { return kFileSystems; }
    std::optional<bool> OnOverlay(pid_t, const std::string& path) override {
        if (overlays.count(path)) return true;
        return path.find("/link") == std::string::npos ? std::optional<bool>(false) : std::nullopt;
    }
    bool Exists(const std::string& path) override { return path.find("missing") == std::string::npos; }
    int Mark(const MountToMark& mount, std::string*) override {
        if (failing.count(mount.point)) return failing[mount.point];
        marked.emplace_back(mount.member, mount.point, mount.group);
        return 0;
    }
    bool FollowNamespace(pid_t) override { return follows; }

    // The points marked since the last call.
    std::set<std::string> Marked() {
        std::set<std::string> points;
        for (const auto& [member, point, group] : marked) points.insert(point);
        marked.clear();
        return points;
    }

    std::map<pid_t, uint64_t> namespaceOf;
    std::map<uint64_t, std::string> tables;
    std::set<std::string> overlays;
    std::map<std::string, int> failing;
    std::vector<std::tuple<pid_t, std::string, Group>> marked;
    bool follows = true;
    int tableReads = 0;
    int namespaceLooks = 0;
};

constexpr pid_t kSelf = 10;

TEST(FileFilterMounts, MountPointsAndOverlayLayersAreReadAsTheKernelWritesThem) {
    const auto mounts = ParseMountInfo(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:35 / /run/with\\040space rw - tmpfs tmpfs rw,size=10k\n"
        "41 22 0:36 / /var/lib/c/merged rw master:7 - overlay overlay "
        "rw,lowerdir=/l/one:/l/two\\134:colon,upperdir=/l/u\\054comma,workdir=/l/w\n"
        "garbage line\n");
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].id, 22u);
    EXPECT_EQ(mounts[0].parent, 1u);
    EXPECT_EQ(mounts[0].point, "/");
    EXPECT_EQ(mounts[0].type, "ext4");
    EXPECT_EQ(mounts[0].source, "/dev/sda1");
    EXPECT_EQ(mounts[1].point, "/run/with space");
    EXPECT_EQ(mounts[1].parent, 22u);
    EXPECT_EQ(mounts[2].type, "overlay");

    struct Case {
        std::string options;
        std::vector<std::string> layers;
    } cases[] = {
        {mounts[2].superOptions, {"/l/one", "/l/two:colon", "/l/u,comma"}},
        {"rw,lowerdir+=/a,lowerdir+=/b,datadir+=/d,upperdir=/u,workdir=/w", {"/a", "/b", "/d", "/u"}},
        {"ro,lowerdir=/only", {"/only"}},
        {"rw,xino=off", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(OverlayLayers(c.options), c.layers) << c.options;
}

TEST(FileFilterMounts, EveryLocalFileSystemThatHoldsFilesIsWatchedWhateverItsSource) {
    FakeSystem system;
    system.namespaceOf[kSelf] = 1;
    system.tables[1] = Line(1, 0, "/", "ext4", "/dev/vda") +              //
                       Line(2, 1, "/proc", "proc", "proc") +             //
                       Line(3, 1, "/dev", "devtmpfs", "udev") +          //
                       Line(4, 1, "/run", "tmpfs", "tmpfs") +            //
                       Line(5, 1, "/tank/data", "zfs", "tank/data") +    // no /dev source
                       Line(6, 1, "/srv/scratch", "ramfs", "none") +     //
                       Line(7, 1, "/home", "btrfs", "/dev/vdb") +        //
                       Line(8, 1, "/media/cd", "iso9660", "/dev/sr0") +  //
                       Line(9, 1, "/net/share", "nfs4", "server:/x") +   //
                       Line(10, 1, "/mnt/sshfs", "fuse.sshfs", "me@host:") +
                       // Reached only through the FUSE server: never walked.
                       Line(11, 10, "/mnt/sshfs/inner", "tmpfs", "tmpfs") +
                       // Covered by a later mount at the same point: only the later one.
                       Line(12, 1, "/var/tmp", "tmpfs", "first") + Line(13, 1, "/var/tmp", "xfs", "/dev/vdc") +
                       // Below a covered mount: out of reach.
                       Line(14, 12, "/var/tmp/deep", "tmpfs", "tmpfs") +
                       // Stacked on another at the same point: its parent is the one beneath.
                       Line(18, 1, "/dev/shm", "tmpfs", "one") + Line(19, 18, "/dev/shm", "tmpfs", "two") +
                       Line(15, 1, "/merged", "overlay", "overlay", "lowerdir=/home/l,upperdir=/home/u,workdir=/home/w") +
                       Line(16, 1, "/stacked", "overlay", "overlay", "lowerdir=/merged/l,upperdir=/home/u2,workdir=/home/w2") +
                       Line(17, 1, "/linked", "overlay", "overlay", "lowerdir=/home/link/l,upperdir=/home/u3");
    system.overlays = {"/merged/l"};
    MountWatch watch(system, kSelf, {"/"}, false);
    ASSERT_EQ(watch.Start(nullptr), 0);
    EXPECT_EQ(system.marked.size(), 9u);
    for (const auto& [member, point, group] : system.marked) {
        EXPECT_EQ(member, kSelf) << point;
        EXPECT_EQ(group, point == "/merged" ? Group::Overlay : Group::Main) << point;
    }
    EXPECT_EQ(system.Marked(), (std::set<std::string>{"/", "/run", "/tank/data", "/srv/scratch", "/home",
                                                      "/media/cd", "/var/tmp", "/merged", "/dev/shm"}));
}

TEST(FileFilterMounts, NamedFoldersWatchTheirOwnFileSystemAndWhatIsMountedBelow) {
    FakeSystem system;
    system.namespaceOf[kSelf] = 1;
    system.tables[1] = Line(1, 0, "/", "ext4", "/dev/vda") + Line(2, 1, "/t/watched", "tmpfs") +
                       Line(3, 2, "/t/watched/image", "ext4", "/t/watched/blk") +
                       Line(4, 2, "/t/watched/proc", "proc") + Line(5, 1, "/t/other", "tmpfs") +
                       Line(6, 1, "/t/fuse", "fuse", "x");
    {
        MountWatch watch(system, kSelf, {"/t/watched", "/t/fuse/folder"}, true);
        ASSERT_EQ(watch.Start(nullptr), 0);
        // A named folder's file system whatever its type; below it, the types that hold files.
        EXPECT_EQ(system.Marked(), (std::set<std::string>{"/t/watched", "/t/watched/image", "/t/fuse"}));
    }
    // A folder that is not there, or whose file system cannot be watched, is an error.
    std::string error;
    EXPECT_EQ(MountWatch(system, kSelf, {"/t/missing"}, true).Start(&error), ENOENT);
    EXPECT_NE(error.find("/t/missing"), std::string::npos);
    system.failing["/t/watched"] = EINVAL;
    EXPECT_EQ(MountWatch(system, kSelf, {"/t/watched"}, true).Start(&error), EINVAL);
}

TEST(FileFilterMounts, NewNamespacesAreFoundAndTheirTablesReadWhenTheyMayHaveChanged) {
    FakeSystem system;
    system.namespaceOf = {{kSelf, 1}, {11, 1}};
    system.tables[1] = Line(1, 0, "/", "ext4", "/dev/vda") + Line(2, 1, "/t", "tmpfs");
    MountWatch watch(system, kSelf, {"/t"}, true);
    ASSERT_EQ(watch.Start(nullptr), 0);
    EXPECT_EQ(system.Marked(), std::set<std::string>{"/t"});

    // A child namespace (a copy of the mounts, and a tmpfs of its own) of a new process.
    system.namespaceOf[50] = 2;
    system.tables[2] = system.tables[1] + Line(30, 2, "/t/child", "tmpfs");
    watch.Look(false);
    ASSERT_EQ(system.marked.size(), 2u);
    EXPECT_EQ(std::get<0>(system.marked[1]), 50);
    EXPECT_EQ(system.Marked(), (std::set<std::string>{"/t", "/t/child"}));

    // The kernel tells of its mounts: a look does not read its table again, a notice does,
    // and marks only when it changed.
    const int reads = system.tableReads;
    watch.Look(false);
    EXPECT_EQ(system.tableReads, reads);
    watch.FollowedTablesChanged();
    EXPECT_TRUE(system.Marked().empty());
    system.tables[2] += Line(31, 2, "/t/child2", "ramfs");
    watch.FollowedTablesChanged();
    EXPECT_EQ(system.Marked().count("/t/child2"), 1u);

    // Its first process gone, another of it is read from.
    system.namespaceOf.erase(50);
    system.namespaceOf[51] = 2;
    watch.Look(false);
    system.tables[2] += Line(32, 2, "/t/child3", "tmpfs");
    watch.FollowedTablesChanged();
    ASSERT_FALSE(system.marked.empty());
    EXPECT_EQ(std::get<0>(system.marked.back()), 51);
    system.Marked();

    // A process seen before that moved to a namespace of its own is found by the look at
    // every process.
    system.namespaceOf[11] = 3;
    system.tables[3] = Line(1, 0, "/", "ext4", "/dev/vda") + Line(40, 1, "/t/late", "tmpfs");
    watch.Look(false);
    EXPECT_TRUE(system.Marked().empty());
    // (Its root holds no watched folder there: the folders' own file systems are the
    // daemon's namespace's.)
    watch.Look(true);
    EXPECT_EQ(system.Marked(), std::set<std::string>{"/t/late"});
}

TEST(FileFilterMounts, WithoutMountNoticesTablesAreReadAtEachLookAndFailedMarksTriedAgain) {
    FakeSystem system;
    system.follows = false;
    system.namespaceOf = {{kSelf, 1}, {60, 2}};
    system.tables[1] = Line(1, 0, "/", "ext4", "/dev/vda");
    system.tables[2] = Line(1, 0, "/", "ext4", "/dev/vda");
    MountWatch watch(system, kSelf, {"/"}, false);
    ASSERT_EQ(watch.Start(nullptr), 0);
    system.Marked();
    system.tables[2] += Line(5, 1, "/mnt", "tmpfs");
    // The walk met a change under way: tried again at the next look.
    system.failing["/mnt"] = ELOOP;
    watch.Look(false);
    EXPECT_EQ(system.Marked(), std::set<std::string>{"/"});
    system.failing.clear();
    watch.Look(false);
    EXPECT_EQ(system.Marked(), (std::set<std::string>{"/", "/mnt"}));
    watch.Look(false);
    EXPECT_TRUE(system.Marked().empty());
}

TEST(FileFilterMounts, TypesAreTakenFromTheKernelsTable) {
    FileSystemTypes types;
    types.Read(kFileSystems);
    using Kind = FileSystemTypes::Kind;
    const std::pair<const char*, Kind> cases[] = {
        {"ext4", Kind::Watched},     {"squashfs", Kind::Watched},  {"tmpfs", Kind::Watched},
        {"ramfs", Kind::Watched},    {"zfs", Kind::Watched},       {"overlay", Kind::Overlay},
        {"proc", Kind::NotWatched},  {"sysfs", Kind::NotWatched},  {"devtmpfs", Kind::NotWatched},
        {"nfs4", Kind::NotWatched},  {"fuseblk", Kind::NotWatched}, {"fuse.sshfs", Kind::NotWatched},
        {"unknownfs", Kind::NotWatched},
    };
    for (const auto& [type, kind] : cases) EXPECT_EQ(types.KindOf(type), kind) << type;
    EXPECT_TRUE(FileSystemTypes::Walkable("ext4"));
    EXPECT_TRUE(FileSystemTypes::Walkable("proc"));
    EXPECT_FALSE(FileSystemTypes::Walkable("fuse.sshfs"));
    EXPECT_FALSE(FileSystemTypes::Walkable("nfs4"));
    EXPECT_FALSE(FileSystemTypes::Walkable("autofs"));
}

}  // namespace
