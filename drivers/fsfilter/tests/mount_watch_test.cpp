// The mount watch against a system of the test's own: which mounts of a namespace are
// watched (every local type that holds files, wherever its source; nothing reached through
// a file server; at or below the watched folders), changes applied one mount at a time as
// the kernel notes them (or by comparing lists and tables where it notes nothing), the
// shares of work per namespace and per owner, and namespaces found as the kernel tells.
#include "mount_watch.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <deque>
#include <map>
#include <set>

namespace {

using namespace fsfilter;
using namespace std::chrono_literals;

constexpr char kFileSystems[] =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\nnodev\tramfs\nnodev\tdevtmpfs\n\text4\n\txfs\n"
    "\tbtrfs\n\tsquashfs\n\tfuseblk\nnodev\tfuse\nnodev\tnfs4\nnodev\toverlay\n\tiso9660\n";

MountEntry M(uint64_t id, uint64_t parent, const std::string& point, const std::string& type,
             const std::string& source = "none", const std::string& options = "rw") {
    return MountEntry{id, parent, point, type, source, type == "overlay" ? options : ""};
}

// A line of a mount table; a mount without a device of its own gets one by its id.
std::string Line(const MountEntry& m) {
    const std::string device = m.device != 0 ? std::to_string(major(m.device)) + ":" + std::to_string(minor(m.device))
                                             : "0:" + std::to_string(m.id);
    return std::to_string(m.id) + " " + std::to_string(m.parent) + " " + device + " / " + m.point +
           " rw,relatime shared:1 - " + m.type + " " + m.source + " " + (m.superOptions.empty() ? "rw" : m.superOptions) +
           "\n";
}

// Namespaces with their mounts, processes in them, notes as the kernel queues them, and the
// marks made. A namespace's inode is its key; its id (when the kernel has ids) is inode + 1000.
class FakeSystem final : public MountSystem {
  public:
    struct Ns {
        uid_t owner = 0;
        std::map<uint64_t, MountEntry> mounts;
        bool alive = true;
        std::optional<uint64_t> share;  // followed in that share's notes
    };

    MountFacilities Facilities() override { return has; }
    std::optional<NamespaceRef> OwnNamespace() override { return Ref(kOwn, kSelf); }
    std::optional<uint64_t> NamespaceInodeOf(pid_t pid) override {
        auto it = processes.find(pid);
        if (it == processes.end()) return std::nullopt;
        return it->second;
    }
    std::optional<NamespaceRef> NamespaceOf(pid_t pid) override {
        auto it = processes.find(pid);
        if (it == processes.end()) return std::nullopt;
        return Ref(it->second, pid);
    }
    std::vector<pid_t> Processes() override {
        ++processWalks;
        std::vector<pid_t> out;
        for (const auto& [pid, ns] : processes) out.push_back(pid);
        return out;
    }
    // In the order of their ids, as the kernel lists them.
    std::optional<std::vector<NamespaceRef>> NamespacesAfter(const NamespaceRef& from, size_t most) override {
        ++sweeps;
        if (!Lives(from)) return std::nullopt;
        std::vector<NamespaceRef> out;
        for (const auto& [id, inode] : ById()) {
            if (id > from.id && out.size() < most) out.push_back(Ref(inode, 0));
        }
        return out;
    }
    std::optional<std::vector<NamespaceRef>> NamespacesBefore(const NamespaceRef& from, size_t most) override {
        std::vector<NamespaceRef> out;
        const auto all = ById();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->first < from.id && out.size() < most) out.push_back(Ref(it->second, 0));
        }
        return out;
    }
    bool Alive(const NamespaceRef& ns) override { return Lives(ns); }
    bool Follow(const NamespaceRef& ns, uint64_t share) override {
        if (!has.mountNotes || !Lives(ns)) return false;
        namespaces[ns.inode].share = share;
        return true;
    }
    std::vector<MountNote> TakeNotes(uint64_t share, size_t most, bool* lost, bool* more) override {
        auto& queue = notes[share];
        *lost = std::exchange(lostNotes[share], false);
        std::vector<MountNote> out;
        while (!queue.empty() && out.size() < most) {
            out.push_back(queue.front());
            queue.pop_front();
        }
        *more = !queue.empty();
        return out;
    }
    std::optional<std::vector<uint64_t>> ListMounts(const NamespaceRef& ns) override {
        if (!has.listMounts || !Lives(ns)) return std::nullopt;
        ++lists;
        std::vector<uint64_t> ids;
        for (const auto& [id, m] : namespaces[ns.inode].mounts) ids.push_back(id);
        return ids;
    }
    std::optional<MountEntry> Describe(const NamespaceRef& ns, uint64_t mount) override {
        ++describes;
        if (!has.listMounts || !Lives(ns)) return std::nullopt;
        auto& mounts = namespaces[ns.inode].mounts;
        auto it = mounts.find(mount);
        if (it == mounts.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> MountTable(const NamespaceRef& ns) override {
        if (!Lives(ns)) return std::nullopt;
        if (ns.inode != kOwn && (ns.member == 0 || NamespaceInodeOf(ns.member) != ns.inode)) return std::nullopt;
        ++tableReads;
        std::string text;
        for (const auto& [id, m] : namespaces[ns.inode].mounts) text += Line(m);
        return text;
    }
    std::string FileSystemTable() override { return kFileSystems; }
    std::optional<bool> OnOverlay(const NamespaceRef&, const std::string& path) override {
        if (overlays.count(path)) return true;
        return path.find("/link") == std::string::npos ? std::optional<bool>(false) : std::nullopt;
    }
    bool Exists(const std::string& path) override { return path.find("missing") == std::string::npos; }
    int Mark(const NamespaceRef& ns, const MountToMark& mount, std::string*) override {
        if (auto f = failing.find(mount.point); f != failing.end() && (f->second != EAGAIN || !mount.mayWait))
            return f->second;
        marked.push_back({ns.inode, mount.point, mount.group});
        return 0;
    }

    // The kernel's side: mounts and namespaces coming and going, with the notes they cause.
    void Mount(uint64_t ns, MountEntry m) {
        const uint64_t id = m.id;
        namespaces[ns].mounts[id] = std::move(m);
        Note(ns, {id, true, false});
    }
    void Unmount(uint64_t ns, uint64_t id) {
        namespaces[ns].mounts.erase(id);
        Note(ns, {id, false, true});
    }
    void Move(uint64_t ns, uint64_t id, uint64_t parent, const std::string& point) {
        // What it carries moves with it, unnoted.
        auto& mounts = namespaces[ns].mounts;
        const std::string from = mounts[id].point;
        for (auto& [other, m] : mounts) {
            if (m.point.rfind(from, 0) == 0) m.point = point + m.point.substr(from.size());
        }
        mounts[id].parent = parent;
        Note(ns, {id, true, true});
    }
    void End(uint64_t ns) {
        std::vector<uint64_t> ids;
        for (const auto& [id, m] : namespaces[ns].mounts) ids.push_back(id);
        for (uint64_t id : ids) Unmount(ns, id);
        namespaces[ns].alive = false;
    }
    void Note(uint64_t ns, MountNote note) {
        if (const std::optional<uint64_t> share = namespaces[ns].share) notes[*share].push_back(note);
    }

    // The points marked since the last call.
    std::set<std::string> Marked() {
        std::set<std::string> points;
        for (const auto& m : marked) points.insert(m.point);
        marked.clear();
        return points;
    }

    static constexpr uint64_t kOwn = 100;
    static constexpr pid_t kSelf = 10;

    struct Marking {
        uint64_t ns;
        std::string point;
        fsprotocol::Group group;
    };
    MountFacilities has{true, true, true, true};
    std::map<uint64_t, Ns> namespaces;
    std::map<pid_t, uint64_t> processes;
    std::map<uint64_t, uint64_t> ids;  // a namespace's id where it is not its inode + 1000
    std::map<uint64_t, std::deque<MountNote>> notes;
    std::map<uint64_t, bool> lostNotes;
    std::set<std::string> overlays;
    std::map<std::string, int> failing;
    std::vector<Marking> marked;
    int lists = 0, describes = 0, tableReads = 0, sweeps = 0, processWalks = 0;

  private:
    uint64_t IdOf(uint64_t inode) const {
        auto it = ids.find(inode);
        return it != ids.end() ? it->second : inode + 1000;
    }
    std::map<uint64_t, uint64_t> ById() const {
        std::map<uint64_t, uint64_t> out;
        for (const auto& [inode, ns] : namespaces) {
            if (ns.alive) out[IdOf(inode)] = inode;
        }
        return out;
    }
    NamespaceRef Ref(uint64_t inode, pid_t member) {
        const Ns& ns = namespaces[inode];
        return NamespaceRef{inode, has.listMounts ? IdOf(inode) : 0, ns.owner, member};
    }
    bool Lives(const NamespaceRef& ns) {
        auto it = namespaces.find(ns.inode);
        return it != namespaces.end() && it->second.alive;
    }
};

constexpr uint64_t kOwn = FakeSystem::kOwn;
const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

// The kernel's facilities the fallbacks stand in for: everything (6.18), no mount notes
// (before 6.15), neither notes nor listing (before 6.8, tables only).
struct Kernel {
    const char* name;
    MountFacilities has;
};
const Kernel kKernels[] = {
    {"notes", {true, true, true, true}},
    {"lists", {false, true, false, true}},
    {"tables", {false, false, false, true}},
};

// Runs the watch's work until nothing is due before `until`.
void WorkUntil(MountWatch& watch, Clock::time_point from, Clock::time_point until) {
    for (Clock::time_point now = from; now <= until;) {
        const Clock::time_point due = watch.Work(now);
        if (due > until) return;
        now = std::max(due, now + 1ms);
    }
}

TEST(FileFilterMounts, MountPointsAndOverlayLayersAreReadAsTheKernelWritesThem) {
    const auto mounts = platform::ParseMountInfo(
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
    for (const Kernel& kernel : kKernels) {
        SCOPED_TRACE(kernel.name);
        FakeSystem system;
        system.has = kernel.has;
        system.processes[FakeSystem::kSelf] = kOwn;
        for (const MountEntry& m : {
                 M(1, 0, "/", "ext4", "/dev/vda"), M(2, 1, "/proc", "proc", "proc"), M(3, 1, "/dev", "devtmpfs", "udev"),
                 M(4, 1, "/run", "tmpfs", "tmpfs"),
                 M(5, 1, "/tank/data", "zfs", "tank/data"),  // no /dev source
                 M(6, 1, "/srv/scratch", "ramfs"), M(7, 1, "/home", "btrfs", "/dev/vdb"),
                 M(8, 1, "/media/cd", "iso9660", "/dev/sr0"), M(9, 1, "/net/share", "nfs4", "server:/x"),
                 M(10, 1, "/mnt/sshfs", "fuse.sshfs", "me@host:"),
                 // Reached only through the FUSE server: never walked.
                 M(11, 10, "/mnt/sshfs/inner", "tmpfs"),
                 // Covered by a later mount at the same point: only the later one.
                 M(12, 1, "/var/tmp", "tmpfs", "first"), M(13, 12, "/var/tmp", "xfs", "/dev/vdc"),
                 // Below a covered mount: out of reach.
                 M(14, 12, "/var/tmp/deep", "tmpfs"),
                 // Attached below a point that a later mount covers: out of reach too.
                 M(20, 1, "/opt/inner", "tmpfs"), M(21, 1, "/opt", "tmpfs"),
                 // Stacked on another at the same point: its parent is the one beneath.
                 M(18, 3, "/dev/shm", "tmpfs", "one"), M(19, 18, "/dev/shm", "tmpfs", "two"),
                 M(15, 1, "/merged", "overlay", "overlay", "lowerdir=/home/l,upperdir=/home/u,workdir=/home/w"),
                 M(16, 1, "/stacked", "overlay", "overlay", "lowerdir=/merged/l,upperdir=/home/u2,workdir=/home/w2"),
                 M(17, 1, "/linked", "overlay", "overlay", "lowerdir=/home/link/l,upperdir=/home/u3"),
             }) {
            system.namespaces[kOwn].mounts[m.id] = m;
        }
        system.overlays = {"/merged/l"};
        MountWatch watch(system, {"/"}, false);
        ASSERT_EQ(watch.Start(kT0, nullptr), 0);
        EXPECT_EQ(system.marked.size(), 10u);
        for (const auto& m : system.marked)
            EXPECT_EQ(m.group,
                      m.point == "/merged" ? fsprotocol::Group::Overlay : fsprotocol::Group::Main)
                << m.point;
        EXPECT_EQ(system.Marked(), (std::set<std::string>{"/", "/run", "/tank/data", "/srv/scratch", "/home", "/media/cd",
                                                          "/var/tmp", "/opt", "/merged", "/dev/shm"}));
    }
}

TEST(FileFilterMounts, NamedFoldersWatchTheirOwnFileSystemAndWhatIsMountedBelow) {
    FakeSystem system;
    for (const MountEntry& m : {M(1, 0, "/", "ext4", "/dev/vda"), M(2, 1, "/t/watched", "tmpfs"),
                                M(3, 2, "/t/watched/image", "ext4", "/t/watched/blk"), M(4, 2, "/t/watched/proc", "proc"),
                                M(5, 1, "/t/other", "tmpfs"), M(6, 1, "/t/fuse", "fuse", "x")}) {
        system.namespaces[kOwn].mounts[m.id] = m;
    }
    {
        MountWatch watch(system, {"/t/watched", "/t/fuse/folder"}, true);
        ASSERT_EQ(watch.Start(kT0, nullptr), 0);
        // A named folder's file system whatever its type; below it, the types that hold files.
        EXPECT_EQ(system.Marked(), (std::set<std::string>{"/t/watched", "/t/watched/image", "/t/fuse"}));
    }
    // A folder that is not there, or whose file system cannot be watched, is an error.
    std::string error;
    EXPECT_EQ(MountWatch(system, {"/t/missing"}, true).Start(kT0, &error), ENOENT);
    EXPECT_NE(error.find("/t/missing"), std::string::npos);
    system.failing["/t/watched"] = EINVAL;
    EXPECT_EQ(MountWatch(system, {"/t/watched"}, true).Start(kT0, &error), EINVAL);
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

// A namespace of another owner beside the daemon's, its mounts a copy of the daemon's.
class MountChanges : public ::testing::TestWithParam<Kernel> {
  protected:
    static constexpr uint64_t kOther = 200;
    static constexpr pid_t kMember = 50;
    void SetUp() override {
        system_.has = GetParam().has;
        system_.processes = {{FakeSystem::kSelf, kOwn}, {kMember, kOther}};
        for (uint64_t ns : {kOwn, kOther}) {
            const uint64_t base = ns == kOwn ? 0 : 1000;
            system_.namespaces[ns].owner = ns == kOwn ? 0 : 65534;
            for (const MountEntry& m : {M(base + 1, 0, "/", "ext4", "/dev/vda"), M(base + 2, base + 1, "/t", "tmpfs")})
                system_.namespaces[ns].mounts[m.id] = m;
        }
        ASSERT_EQ(watch_.Start(now_, nullptr), 0);
        Settle();
        EXPECT_EQ(system_.Marked(), std::set<std::string>{"/t"});
    }
    // What the worker would do: told what the kernel noted, then working until idle.
    void Settle(std::chrono::milliseconds later = 2s) {
        for (const auto& [share, queue] : system_.notes) {
            if (!queue.empty() || system_.lostNotes[share]) watch_.NotesCame(share);
        }
        if (!GetParam().has.mountNotes) watch_.OwnTableChanged();
        WorkUntil(watch_, now_, now_ + later);
        now_ += later;
    }
    // A change in a namespace; where the kernel notes nothing, a table is found changed by
    // the once-a-second comparison (another namespace's) or its poll (the daemon's).
    void Mount(uint64_t ns, MountEntry m) { system_.Mount(ns, std::move(m)); }

    FakeSystem system_;
    MountWatch watch_{system_, {"/t"}, true};
    Clock::time_point now_ = kT0;
};

TEST_P(MountChanges, EachChangeIsAppliedAloneAndWhatItUncoversIsMarked) {
    // A mount in another namespace, below the watched folder: that one described alone.
    const int lists = system_.lists, tables = system_.tableReads, describes = system_.describes;
    Mount(kOther, M(1010, 1002, "/t/child", "tmpfs"));
    Settle();
    EXPECT_EQ(system_.Marked(), std::set<std::string>{"/t/child"});
    if (GetParam().has.mountNotes) {
        EXPECT_EQ(system_.describes - describes, 1);
        EXPECT_EQ(system_.lists, lists);
        EXPECT_EQ(system_.tableReads, tables);
    }

    // Covered, then uncovered: the one beneath is within reach again and marked.
    Mount(kOther, M(1011, 1002, "/t/a", "ext4", "/dev/vdb"));
    Mount(kOther, M(1012, 1011, "/t/a", "tmpfs"));
    Settle();
    EXPECT_EQ(system_.Marked(), std::set<std::string>{"/t/a"});
    EXPECT_EQ(watch_.TreeOf(kOther)->StateOf(1011), MountTree::State::Hidden);
    system_.Unmount(kOther, 1012);
    Settle();
    EXPECT_EQ(system_.Marked(), std::set<std::string>{"/t/a"});
    EXPECT_EQ(watch_.TreeOf(kOther)->StateOf(1011), MountTree::State::Marked);

    // Out of scope, and a type not watched: nothing.
    Mount(kOther, M(1013, 1001, "/elsewhere", "tmpfs"));
    Mount(kOther, M(1014, 1002, "/t/proc", "proc"));
    Settle();
    EXPECT_TRUE(system_.Marked().empty());

    if (GetParam().has.mountNotes) {
        // A move (an attach and a detach in one note) takes what the mount carries along:
        // each is described again, and what came into scope is marked.
        Mount(kOther, M(1015, 1001, "/out", "tmpfs"));
        Mount(kOther, M(1016, 1015, "/out/in", "ramfs"));
        Settle();
        EXPECT_TRUE(system_.Marked().empty());
        system_.Move(kOther, 1015, 1002, "/t/moved");
        Settle();
        EXPECT_EQ(system_.Marked(), (std::set<std::string>{"/t/moved", "/t/moved/in"}));
        EXPECT_EQ(watch_.TreeOf(kOther)->Find(1016)->point, "/t/moved/in");

        // Notes lost: the namespaces of that share listed again, once.
        system_.namespaces[kOther].mounts[1017] = M(1017, 1002, "/t/unnoted", "tmpfs");
        system_.lostNotes[65534] = true;
        const int before = system_.lists;
        Settle();
        EXPECT_EQ(system_.lists - before, 1);
        EXPECT_EQ(system_.Marked(), std::set<std::string>{"/t/unnoted"});
    }

    // A change in the daemon's own namespace.
    Mount(kOwn, M(30, 2, "/t/own", "tmpfs"));
    Settle();
    EXPECT_EQ(system_.Marked(), std::set<std::string>{"/t/own"});
}

TEST_P(MountChanges, AWalkThatMetAChangeUnderWayIsTriedAgainAndMayThenWait) {
    // EAGAIN: the walk would have waited for a lookup; ELOOP: a folder swapped for a link.
    for (int rc : {EAGAIN, ELOOP}) {
        const std::string point = "/t/retry" + std::to_string(rc);
        system_.failing[point] = rc;
        Mount(kOther, M(1100 + uint64_t(rc), 1002, point, "tmpfs"));
        Settle(10ms);
        EXPECT_TRUE(system_.Marked().empty()) << rc;
        if (rc == ELOOP) system_.failing.clear();
        Settle(3s);
        EXPECT_EQ(system_.Marked(), std::set<std::string>{point}) << rc;
    }
    Settle(5s);
    EXPECT_TRUE(system_.Marked().empty());
}

// Where the kernel has only tables, a mount id is reused: a file system unmounted and another
// mounted at the same point between two looks may come back under the same id, and only
// its device tells the line apart. The new file system is marked like any other.
TEST_P(MountChanges, AFileSystemMountedAgainUnderAReusedIdIsMarked) {
    if (GetParam().has.listMounts) GTEST_SKIP() << "the kernel's unique mount ids are never reused";
    MountEntry first = M(1020, 1002, "/t/again", "tmpfs");
    first.device = makedev(0, 50);
    Mount(kOther, first);
    Settle();
    EXPECT_EQ(system_.Marked(), std::set<std::string>{"/t/again"});
    MountEntry second = first;
    second.device = makedev(0, 51);
    Mount(kOther, second);
    Settle();
    EXPECT_EQ(system_.Marked(), std::set<std::string>{"/t/again"});
}

INSTANTIATE_TEST_SUITE_P(Kernels, MountChanges, ::testing::ValuesIn(kKernels),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileFilterMounts, OneOwnersStormWaitsForItsShareWhileOthersAreMarkedAtOnce) {
    FakeSystem system;
    constexpr uint64_t kStorm = 200, kQuiet = 300, kLater = 400;
    system.processes = {{FakeSystem::kSelf, kOwn}};
    const auto make = [&](uint64_t ns, uid_t owner) {
        system.namespaces[ns].owner = owner;
        system.namespaces[ns].mounts[ns * 100] = M(ns * 100, 0, "/", "ext4", "/dev/vda");
        system.namespaces[ns].mounts[ns * 100 + 1] = M(ns * 100 + 1, ns * 100, "/t", "tmpfs");
    };
    make(kOwn, 0);
    make(kStorm, 65534);
    make(kQuiet, 1000);
    MountWatch watch(system, {"/t"}, true, MountWorkShares{300, 600});
    ASSERT_EQ(watch.Start(kT0, nullptr), 0);
    WorkUntil(watch, kT0, kT0 + 2s);
    system.Marked();

    // 1,000 mounts of uid 65534 in one namespace, then one of uid 1000 in another.
    Clock::time_point now = kT0 + 3s;
    for (uint64_t i = 0; i < 1000; ++i)
        system.Mount(kStorm, M(50000 + i, kStorm * 100 + 1, "/t/m" + std::to_string(i), "tmpfs"));
    system.Mount(kQuiet, M(90000, kQuiet * 100 + 1, "/t/quiet", "tmpfs"));
    watch.NotesCame(65534);
    watch.NotesCame(1000);
    WorkUntil(watch, now, now + 10ms);
    const std::set<std::string> first = system.Marked();
    EXPECT_EQ(first.count("/t/quiet"), 1u);
    // The storm's namespace got no more than its share at once: 300 steps, three a mount
    // (its note read, it described, it marked).
    EXPECT_LE(first.size(), 110u);

    // Meanwhile the same owner makes another namespace: it has a share of its own.
    make(kLater, 65534);
    system.namespaces[kLater].mounts[90001] = M(90001, kLater * 100 + 1, "/t/later", "tmpfs");
    watch.ProcessesStarted({77}, false);

    // Over time the storm is marked at its share's pace, linearly.
    size_t stormMarked = first.size() - 1;
    std::optional<int> laterAt;
    for (int second = 1; second <= 20; ++second) {
        WorkUntil(watch, now, now + 1s);
        now += 1s;
        for (const std::string& point : system.Marked()) {
            if (point == "/t/later") {
                laterAt = second;
            } else if (point != "/t") {
                ++stormMarked;
            }
        }
        if (second == 5) {
            EXPECT_GT(stormMarked, 350u);
            EXPECT_LT(stormMarked, 650u);
        }
    }
    EXPECT_EQ(stormMarked, 1000u);
    EXPECT_EQ(laterAt, 1);
}

TEST(FileFilterMounts, NamespacesAreFoundByIdAfterProcessesStartAndAtARareLook) {
    FakeSystem system;
    system.processes = {{FakeSystem::kSelf, kOwn}};
    system.namespaces[kOwn].mounts[1] = M(1, 0, "/", "ext4", "/dev/vda");
    system.namespaces[kOwn].mounts[2] = M(2, 1, "/t", "tmpfs");
    // Made before the daemon started (a lower id).
    system.namespaces[50].mounts[501] = M(501, 0, "/", "ext4");
    system.namespaces[50].mounts[502] = M(502, 501, "/t/old", "tmpfs");
    MountWatch watch(system, {"/t"}, true);
    ASSERT_EQ(watch.Start(kT0, nullptr), 0);
    WorkUntil(watch, kT0, kT0 + 100ms);
    EXPECT_EQ(system.Marked(), (std::set<std::string>{"/t", "/t/old"}));
    EXPECT_EQ(system.processWalks, 0);

    // A process starts in a new namespace: a look by id at once. More starts in the next
    // moments are taken in by one more look, after a pause.
    system.namespaces[300].mounts[3001] = M(3001, 0, "/", "ext4");
    system.namespaces[300].mounts[3002] = M(3002, 3001, "/t/new", "tmpfs");
    system.ids[300] = 3 * 4096 + 7;
    Clock::time_point now = kT0 + 1s;
    watch.ProcessesStarted({77}, false);
    watch.Work(now);
    EXPECT_EQ(system.Marked(), std::set<std::string>{"/t/new"});
    const int sweeps = system.sweeps;
    watch.ProcessesStarted({78}, false);
    WorkUntil(watch, now + 1ms, now + 50ms);
    EXPECT_EQ(system.sweeps, sweeps);
    watch.ProcessesStarted({79}, false);
    WorkUntil(watch, now + 50ms, now + 150ms);
    EXPECT_GT(system.sweeps, sweeps);

    // Ids come in batches, one to each processor: a namespace made on another one has an
    // id below the newest known, and is found all the same.
    system.namespaces[350].mounts[3501] = M(3501, 0, "/", "ext4");
    system.namespaces[350].mounts[3502] = M(3502, 3501, "/t/other", "tmpfs");
    system.ids[350] = 4096 + 2;
    watch.ProcessesStarted({80}, false);
    WorkUntil(watch, now + 1s, now + 1s + 50ms);
    EXPECT_EQ(system.Marked(), std::set<std::string>{"/t/other"});

    // A namespace made without any process starting is found by the rare look.
    system.namespaces[400].mounts[4001] = M(4001, 0, "/", "ext4");
    system.namespaces[400].mounts[4002] = M(4002, 4001, "/t/quiet", "tmpfs");
    WorkUntil(watch, now + 1s, now + 3s);
    EXPECT_TRUE(system.Marked().empty());
    WorkUntil(watch, now + 3s, now + 8s);
    EXPECT_EQ(system.Marked(), std::set<std::string>{"/t/quiet"});

    // A namespace that ended (every mount detached, and it is gone) is forgotten.
    const size_t known = watch.Namespaces();
    system.End(300);
    watch.NotesCame(0);
    WorkUntil(watch, now + 8s, now + 9s);
    EXPECT_EQ(watch.Namespaces(), known - 1);
    EXPECT_EQ(watch.TreeOf(300), nullptr);
}

TEST(FileFilterMounts, WithoutIdsEachNewProcessIsLookedAtOnceAndEveryProcessRarely) {
    FakeSystem system;
    system.has = {false, false, false, true};
    system.processes = {{FakeSystem::kSelf, kOwn}, {11, kOwn}};
    system.namespaces[kOwn].mounts[1] = M(1, 0, "/", "ext4", "/dev/vda");
    system.namespaces[kOwn].mounts[2] = M(2, 1, "/t", "tmpfs");
    MountWatch watch(system, {"/t"}, true);
    ASSERT_EQ(watch.Start(kT0, nullptr), 0);
    system.Marked();
    const int walks = system.processWalks;

    // A child namespace (a copy of the mounts, and a tmpfs of its own) of a new process.
    system.processes[50] = 2;
    system.namespaces[2].mounts = system.namespaces[kOwn].mounts;
    system.namespaces[2].mounts[30] = M(30, 2, "/t/child", "tmpfs");
    Clock::time_point now = kT0 + 1s;
    watch.ProcessesStarted({50}, false);
    WorkUntil(watch, now, now + 100ms);
    EXPECT_EQ(system.Marked(), (std::set<std::string>{"/t", "/t/child"}));
    EXPECT_EQ(system.processWalks, walks);

    // Its table compared once a second: only the new mount is marked.
    system.namespaces[2].mounts[31] = M(31, 2, "/t/child2", "ramfs");
    WorkUntil(watch, now + 100ms, now + 2s);
    EXPECT_EQ(system.Marked(), std::set<std::string>{"/t/child2"});

    // Its first process gone, another of it is read from, found by the look at every
    // process; a process that moved to a namespace of its own is found the same way.
    system.processes.erase(50);
    system.processes[51] = 2;
    system.processes[11] = 3;
    system.namespaces[3].mounts[1] = M(1, 0, "/", "ext4");
    system.namespaces[3].mounts[40] = M(40, 1, "/t/late", "tmpfs");
    system.namespaces[2].mounts[32] = M(32, 2, "/t/child3", "tmpfs");
    WorkUntil(watch, now + 2s, now + 40s);
    EXPECT_EQ(system.Marked(), (std::set<std::string>{"/t/child3", "/t/late"}));
    EXPECT_GT(system.processWalks, walks);

    // Starts lost: every process at once.
    const int before = system.processWalks;
    watch.ProcessesStarted({}, true);
    watch.Work(now + 41s);
    EXPECT_EQ(system.processWalks, before + 1);
}

}  // namespace
