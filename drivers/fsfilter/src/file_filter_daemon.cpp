#include "fsfilter/file_filter_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "fsfilter/protocol.h"
#include "platform/driver_daemon.h"
#include "platform/spin_policy.h"
#include "platform/locations.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace fsfilter {
namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

constexpr long kOverlayMagic = 0x794c7630;

// Files this large or empty are taken as clean without a scan (0xB00000 bytes and more).
bool TooLarge(uint64_t size) { return (size & ~uint64_t(0xFFFFF)) > 0xA00000; }

constexpr std::array<std::string_view, 6> kDatabaseNames{
    "Velnor.db", "Velnor.db-journal", "Cache.db", "Cache.db-journal", "Blacklist.db",
    "Blacklist.db-journal"};

// One read of a fanotify group: at most this many bytes, so at most this many / 24 new
// descriptors at once.
constexpr size_t kEventBatch = 4096;
// Descriptors kept free for a batch of events of each group (opens, closes, overlays) and
// the daemon's own sockets, whatever the held opens take.
constexpr size_t kReservedDescriptors = 3 * (kEventBatch / FAN_EVENT_METADATA_LEN) + 48;
// Close scans sent to the client at once: the others wait, so that opens always find a
// worker soon.
constexpr size_t kCloseScansAtOnce = 2;
// Close scans yield to opens: they are sent while no open came for a little while, and
// otherwise a few a second.
constexpr std::chrono::milliseconds kCloseQuiet{50};
constexpr std::chrono::milliseconds kCloseTrickle{200};
// How long the closes wait between two readings at least.
constexpr std::chrono::milliseconds kCloseBatchPause{20};

// File systems never watched by default: no device behind them, or not local. Overlays
// are: their lower layers may lie on images (squashfs) that are not.
bool LocalFileSystem(const std::string& type, const std::string& source) {
    if (type == "tmpfs" || type == "overlay") return true;
    static const std::set<std::string> kNot{"nfs", "nfs4", "cifs", "smb3", "fuse", "fuseblk",
                                            "9p", "ceph", "glusterfs", "squashfs", "iso9660",
                                            "udf"};
    return source.rfind("/dev/", 0) == 0 && kNot.count(type) == 0;
}

// The octal escapes of /proc/self/mountinfo (space, tab, newline, backslash) undone.
std::string Unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(uint8_t(text[i + 1])) && std::isdigit(uint8_t(text[i + 2])) &&
            std::isdigit(uint8_t(text[i + 3]))) {
            out.push_back(char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string ReadAll(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool IsOverlay(const std::string& path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == kOverlayMagic;
}

struct Stamp {
    int64_t ctimeSec = 0, ctimeNsec = 0, mtimeSec = 0, mtimeNsec = 0;
    uint64_t size = 0;
    bool operator==(const Stamp&) const = default;
};
Stamp StampOf(const struct stat& st) {
    return {st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
            uint64_t(st.st_size)};
}

using FileKey = std::pair<uint64_t, uint64_t>;  // device, inode
struct FileKeyHash {
    size_t operator()(const FileKey& key) const {
        return std::hash<uint64_t>()(key.first * 0x9E3779B97F4A7C15ull ^ key.second);
    }
};

// The verdict states of a file the daemon knows (the committed view).
enum class State { Infected = 1, Clean = 2, Scanning = 4 };
struct Known {
    Stamp stamp;
    State state;
};
constexpr size_t kMaxKnown = 65536;

// The fanotify group an event came from: every watched file system but the overlays, or
// the overlays.
enum class Group : uint8_t { Main = 0, Overlay = 1 };

// Waiting: not sent yet (the client has its fill); Sent: not taken yet; Taken: the client
// has the descriptor (it came with the request); Aborted: told to stop, one second left.
enum class Stage { Waiting, Sent, Taken, Aborted };

struct Scan {
    uint64_t id = 0;
    FileKey key;
    Stamp stamp;
    Group group = Group::Main;
    bool cleanup = false;         // asked by the close of a modified file
    UniqueFd file;                // the asking event's descriptor (an open's: held)
    std::vector<UniqueFd> held;   // further opens of the file waiting for the verdict
    std::u16string name;
    uint64_t processId = 0;
    Stage stage = Stage::Waiting;
    Clock::time_point deadline;
    uint32_t workerId = 0;
    uint64_t generation = 0;      // the verdicts' generation it was asked in
    pid_t answeredBy = 0;         // the client that may allow the open itself, once sent
};

// The number of an open given up while its client could still allow it itself: held on a
// placeholder, so that no later open gets that number and a late allow finds no open.
struct Parked {
    UniqueFd number;
    pid_t client = 0;
};

struct Client {
    UniqueFd fd;
    bool connected = false;  // its connection context was accepted
    pid_t pid = 0;
};

}  // namespace

bool UnderFolder(std::string_view name, std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (folder.empty()) return true;
    if (name.substr(0, folder.size()) != folder) return false;
    return name.size() == folder.size() || folder == "/" || name[folder.size()] == '/';
}

bool TargetRules::IsServiceDatabase(std::string_view name) const {
    if (paths[1].empty() || !UnderFolder(name, paths[1])) return false;
    std::string_view last = name.substr(name.rfind('/') + 1);
    for (std::string_view database : kDatabaseNames) {
        if (last == database) return true;
    }
    return false;
}

bool TargetRules::IsTarget(std::string_view name) const {
    if (name.empty() || IsServiceDatabase(name)) return false;
    for (size_t i : {0, 2, 3}) {
        if (UnderFolder(name, paths[i])) return false;
    }
    return paths[4].empty() || name != paths[4];
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point, field;
        if (!(fields >> id >> parent >> devno >> root >> point)) continue;
        bool separator = false;
        while (fields >> field) {
            if (field == "-") {
                separator = true;
                break;
            }
        }
        MountEntry entry;
        if (!separator || !(fields >> entry.type >> entry.source)) continue;
        fields >> entry.superOptions;
        entry.point = Unescape(point);
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

std::vector<std::string> OverlayLayers(std::string_view superOptions) {
    // The options are separated by ','; inside one, a ',' shows as an octal escape. A
    // list of lower layers is separated by ':', a ':' in a folder's name escaped by '\'.
    std::vector<std::string> layers;
    const auto split = [&](std::string_view list) {
        std::string folder;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == '\\' && i + 1 < list.size()) {
                folder.push_back(list[++i]);
            } else if (list[i] == ':') {
                if (!folder.empty()) layers.push_back(std::move(folder));
                folder.clear();
            } else {
                folder.push_back(list[i]);
            }
        }
        if (!folder.empty()) layers.push_back(std::move(folder));
    };
    size_t start = 0;
    while (start <= superOptions.size()) {
        size_t end = superOptions.find(',', start);
        if (end == std::string_view::npos) end = superOptions.size();
        const std::string option = Unescape(superOptions.substr(start, end - start));
        for (std::string_view key : {"lowerdir=", "lowerdir+=", "upperdir=", "datadir+="}) {
            if (option.rfind(key, 0) == 0) split(std::string_view(option).substr(key.size()));
        }
        start = end + 1;
    }
    return layers;
}

DaemonOptions ReadSettings() {
    DaemonOptions options;
    std::string bytes;
    if (platform::registry::GetValue(kSettingsKey, "LocalScanTimeout", bytes) == 0 &&
        bytes.size() >= 4 && bytes.size() <= 8) {
        uint32_t ms = uint8_t(bytes[0]) | uint8_t(bytes[1]) << 8 | uint8_t(bytes[2]) << 16 |
                      uint32_t(uint8_t(bytes[3])) << 24;
        options.scanTimeout = std::chrono::milliseconds(ms);
    }
    if (platform::registry::GetValue(kSettingsKey, "WatchedMounts", bytes) == 0) {
        std::vector<std::string> mounts;
        std::istringstream lines(bytes);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line[0] == '/') mounts.push_back(line);
        }
        options.mounts = std::move(mounts);
    } else if (!platform::RootPrefix().empty()) {
        options.mounts = std::vector<std::string>{};  // a test root watches only what it names
    }
    return options;
}

struct FileFilterDaemon::Impl {
    DaemonOptions options;
    std::array<UniqueFd, 2> groups;  // by Group: the opens' (and the overlays' closes)
    // The closes of modified files, but the overlays'. Nothing waits on them, so the group
    // is read in batches a few times a second at most: each close does not wake the daemon.
    UniqueFd closeGroup;
    Clock::time_point closesRearm = Clock::time_point::max();
    UniqueFd poller{::epoll_create1(EPOLL_CLOEXEC)};
    UniqueFd stopEvent;
    UniqueFd mountinfo;  // watched for mount changes when every local file system is watched
    std::array<UniqueFd, 3> listeners;
    std::array<Client, 3> clients;  // by port: scan, abort, query
    std::array<std::string, 3> portPaths;
    std::set<std::string> logged;   // lines said once

    // The overlay group's reader: it hands one batch of events at a time to the main loop.
    std::thread overlayReader;
    UniqueFd overlayWake, overlayStop;
    std::mutex overlayLock;
    std::condition_variable overlayTaken;
    std::vector<uint8_t> overlayBatch;  // guarded by overlayLock; empty once taken
    bool overlayStopping = false;       // guarded by overlayLock

    TargetRules rules;       // all paths empty until a scanner connects: nothing is a target
    pid_t scanner = 0;
    const pid_t self = ::getpid();
    uint64_t nextScanId = 0;
    uint64_t generation = 0;  // raised whenever every verdict is forgotten
    std::map<uint64_t, Scan> scans;
    std::set<std::pair<Clock::time_point, uint64_t>> deadlines;
    std::deque<uint64_t> waitingOpens, waitingCloses;
    std::unordered_map<FileKey, uint64_t, FileKeyHash> scanOf;
    std::unordered_map<FileKey, Known, FileKeyHash> known;
    std::map<uint64_t, Parked> parked;  // by scan id
    UniqueFd placeholder{::eventfd(0, EFD_CLOEXEC)};
    size_t ignoreMarks = 0;
    bool unloading = false;

    // Bounds (from the descriptors the process may open) and what they count.
    size_t maxHeldOpens = 0, maxCloseScans = 0;
    size_t heldOpens = 0, closeScans = 0, untaken = 0, closesAtClient = 0;
    Clock::time_point lastOpen, lastCloseSent;

    ~Impl() {
        if (!overlayReader.joinable()) return;
        {
            std::lock_guard hold(overlayLock);
            overlayStopping = true;
        }
        uint64_t one = 1;
        [[maybe_unused]] ssize_t rc = ::write(overlayStop.Get(), &one, sizeof one);
        overlayTaken.notify_all();
        // The reader may be inside a read that waits for the main group's answer (the file
        // beneath an overlay file): closing the main group lets that open go.
        groups[size_t(Group::Main)].Reset();
        overlayReader.join();
        CloseUnread(overlayBatch);
    }

    void Log(const std::string& line) {
        if (options.log) options.log(line);
    }
    void LogOnce(const std::string& line) {
        if (logged.insert(line).second) Log(line);
    }

    // ---- Set-up ---------------------------------------------------------------------------

    void SetBounds() {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // As many descriptors as the process may have, within reason.
        const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 1 << 20);
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = wanted;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
        }
        const size_t total = size_t(limit.rlim_cur);
        const size_t budget = total > kReservedDescriptors + 16 ? total - kReservedDescriptors : 16;
        maxCloseScans = std::clamp<size_t>(budget / 8, 2, 256);
        maxHeldOpens = budget - maxCloseScans;
    }

    int StartOverlayGroup(std::string* error) {
        if (groups[size_t(Group::Overlay)]) return 0;
        UniqueFd group(::fanotify_init(
            FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
            O_RDONLY | O_LARGEFILE | O_CLOEXEC));
        if (!group) {
            const int rc = errno;
            if (error) *error = std::string("fanotify cannot be used for overlays: ") + std::strerror(rc);
            return rc;
        }
        groups[size_t(Group::Overlay)] = std::move(group);
        overlayWake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        overlayStop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        Watch(overlayWake.Get(), EPOLLIN, kOverlay);
        overlayReader = std::thread([this] { ReadOverlayGroup(); });
        return 0;
    }

    // Marks the file system of `point` in `group`, or its mount where the kernel refuses a
    // filesystem mark.
    // Marks the file system of `point`, or its mount where the kernel refuses a filesystem
    // mark: for opens in `group`, and for closes in the closes' group (the overlay group
    // takes both).
    int Mark(Group group, const std::string& point) {
        std::vector<std::pair<int, uint64_t>> marks;
        if (group == Group::Overlay) {
            marks = {{groups[size_t(group)].Get(), FAN_OPEN_PERM | FAN_CLOSE_WRITE}};
        } else {
            marks = {{groups[size_t(group)].Get(), FAN_OPEN_PERM}, {closeGroup.Get(), FAN_CLOSE_WRITE}};
        }
        for (const auto& [fd, events] : marks) {
            if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, events, AT_FDCWD,
                                point.c_str()) == 0) {
                continue;
            }
            const int rc = errno;
            if (rc != EINVAL && rc != ENODEV && rc != EXDEV && rc != EOPNOTSUPP && rc != EPERM)
                return rc;
            if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, events, AT_FDCWD, point.c_str()) != 0)
                return errno;
            LogOnce("the file system of " + point + " cannot be watched whole (" + std::strerror(rc) +
                    "): only opens through this mount are seen");
        }
        return 0;
    }

    // An overlay that lies on another overlay is not marked: reading its events would open
    // files beneath it in the same group. Its files are still seen through the lower one.
    bool OverlayOnOverlay(const MountEntry& mount) {
        const std::vector<std::string> layers = OverlayLayers(mount.superOptions);
        if (layers.empty()) return true;
        for (const std::string& layer : layers) {
            struct statfs fs {};
            if (::statfs(layer.c_str(), &fs) != 0 || fs.f_type == kOverlayMagic) return true;
        }
        return false;
    }

    int MarkMounts(std::string* error) {
        const std::vector<MountEntry> table = ParseMountInfo(ReadAll("/proc/self/mountinfo"));
        std::vector<MountEntry> watched;
        if (options.mounts) {
            for (const std::string& point : *options.mounts) {
                auto found = std::find_if(table.rbegin(), table.rend(),
                                          [&](const MountEntry& m) { return m.point == point; });
                MountEntry entry = found != table.rend() ? *found : MountEntry{point, "", "", ""};
                if (entry.type.empty() && IsOverlay(point)) entry.type = "overlay";
                watched.push_back(std::move(entry));
            }
        } else {
            for (const MountEntry& mount : table) {
                if (LocalFileSystem(mount.type, mount.source)) watched.push_back(mount);
            }
        }
        for (const MountEntry& mount : watched) {
            Group group = Group::Main;
            if (mount.type == "overlay") {
                if (OverlayOnOverlay(mount)) {
                    LogOnce("the overlay " + mount.point +
                            " is seen through the file systems beneath it only");
                    continue;
                }
                if (int rc = StartOverlayGroup(error); rc != 0) return rc;
                group = Group::Overlay;
            }
            if (int rc = Mark(group, mount.point); rc != 0) {
                // A mount that went away between the listing and the mark is no error.
                if (!options.mounts && (rc == ENOENT || rc == EACCES)) continue;
                if (error) *error = "cannot watch " + mount.point + ": " + std::strerror(rc);
                return rc;
            }
        }
        return 0;
    }

    int Listen(PortKind kind, std::string* error) {
        const size_t index = static_cast<size_t>(kind) - 1;
        portPaths[index] = PortPath(kind);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (portPaths[index].size() >= sizeof address.sun_path) {
            *error = "the port path is too long: " + portPaths[index];
            return ENAMETOOLONG;
        }
        std::memcpy(address.sun_path, portPaths[index].c_str(), portPaths[index].size() + 1);
        UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return errno;
        ::unlink(portPaths[index].c_str());
        mode_t old = ::umask(0177);
        int rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::umask(old);
        if (rc != 0 || ::chmod(portPaths[index].c_str(), 0600) != 0 || ::listen(fd.Get(), 4) != 0) {
            rc = errno;
            *error = "cannot listen on " + portPaths[index] + ": " + std::strerror(rc);
            return rc;
        }
        listeners[index] = std::move(fd);
        return 0;
    }

    // ---- Answers to the kernel -----------------------------------------------------------

    void Respond(Group group, int eventFd, uint32_t response) {
        fanotify_response answer{eventFd, response};
        while (::write(groups[size_t(group)].Get(), &answer, sizeof answer) < 0 && errno == EINTR) {
        }
    }

    // Adds the ignore mark of a clean file, unless the file changed since `stamp`: the
    // mark and a write racing it must not leave the new content unscanned. False when the
    // file changed (or cannot be stat'ed).
    bool MarkClean(Group group, int fd, const Stamp& stamp) {
        if (ignoreMarks >= options.maxIgnoreMarks) FlushMarks();
        const int fanotify = groups[size_t(group)].Get();
        const bool marked = ::fanotify_mark(fanotify, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK,
                                            FAN_OPEN_PERM, fd, nullptr) == 0;
        if (marked) ++ignoreMarks;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && StampOf(st) == stamp) return true;
        if (marked) {
            ::fanotify_mark(fanotify, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, fd,
                            nullptr);
        }
        return false;
    }

    // The inode marks only: the marks of the watched file systems stay.
    void FlushMarks() {
        for (const UniqueFd& group : groups) {
            if (group) ::fanotify_mark(group.Get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
        }
        ignoreMarks = 0;
    }

    void Remember(const FileKey& key, const Stamp& stamp, State state) {
        if (known.size() >= kMaxKnown && !known.count(key)) known.clear();
        known[key] = {stamp, state};
    }

    // Every verdict is forgotten (a new scanner, or a new signature set); scans asked
    // before still answer their opens but leave nothing behind.
    void ForgetVerdicts() {
        FlushMarks();
        known.clear();
        ++generation;
    }

    // ---- Scans ----------------------------------------------------------------------------

    void SetDeadline(Scan& scan, Clock::time_point when) {
        deadlines.erase({scan.deadline, scan.id});
        scan.deadline = when;
        deadlines.insert({when, scan.id});
    }

    void SetStage(Scan& scan, Stage stage) {
        const bool wasAtClient = scan.stage != Stage::Waiting;
        if (scan.stage == Stage::Sent) --untaken;
        scan.stage = stage;
        if (stage == Stage::Sent) ++untaken;
        if (scan.cleanup && !wasAtClient && stage != Stage::Waiting) ++closesAtClient;
    }

    // Takes the scan out of every index; its held opens are the caller's to answer.
    Scan Take(std::map<uint64_t, Scan>::iterator it) {
        Scan scan = std::move(it->second);
        scans.erase(it);
        deadlines.erase({scan.deadline, scan.id});
        if (auto running = scanOf.find(scan.key); running != scanOf.end() && running->second == scan.id)
            scanOf.erase(running);
        if (scan.stage == Stage::Sent) --untaken;
        if (scan.cleanup) {
            --closeScans;
            if (scan.stage != Stage::Waiting) --closesAtClient;
        } else {
            --heldOpens;
        }
        heldOpens -= scan.held.size();
        return scan;
    }

    void Answer(const Scan& scan, uint32_t response) {
        if (!scan.cleanup) Respond(scan.group, scan.file.Get(), response);
        for (const UniqueFd& held : scan.held) Respond(scan.group, held.Get(), response);
    }

    // Ends a scan without a verdict: its opens go on, and the file is scanned again at its
    // next open.
    void GiveUp(uint64_t id) {
        auto it = scans.find(id);
        if (it == scans.end()) return;
        Scan scan = Take(it);
        Answer(scan, FAN_ALLOW);
        Park(scan);
        if (auto entry = known.find(scan.key);
            entry != known.end() && entry->second.state == State::Scanning) {
            known.erase(entry);
        }
    }

    // A client that got the open's number may still allow it: the number stays taken (by a
    // placeholder, the file itself closed) until the client is known to be done with it.
    void Park(Scan& scan) {
        if (scan.answeredBy == 0 || !scan.file) return;
        // Without the placeholder the file itself holds the number.
        if (placeholder) ::dup3(placeholder.Get(), scan.file.Get(), O_CLOEXEC);
        parked[scan.id] = Parked{std::move(scan.file), scan.answeredBy};
    }

    // A client's next connection comes once its last one is over (its workers done); a
    // client that is gone answers nothing more.
    void Unpark(pid_t client) {
        std::erase_if(parked, [&](const auto& entry) {
            const pid_t owner = entry.second.client;
            return owner == client || (::kill(owner, 0) != 0 && errno == ESRCH);
        });
    }

    // When the next close scan may go (only a few at a time, and opens first).
    Clock::time_point NextCloseAt() const {
        if (waitingCloses.empty() || closesAtClient >= kCloseScansAtOnce)
            return Clock::time_point::max();
        return std::min(lastOpen + kCloseQuiet, lastCloseSent + kCloseTrickle);
    }

    // Sends what waits while the client has room: opens first, and close scans as opens
    // leave room.
    void Pump() {
        while (untaken + parked.size() < options.maxUntaken && clients[0].connected) {
            std::deque<uint64_t>* queue = nullptr;
            if (!waitingOpens.empty()) {
                queue = &waitingOpens;
            } else if (NextCloseAt() <= Clock::now()) {
                queue = &waitingCloses;
                lastCloseSent = Clock::now();
            } else {
                return;
            }
            const uint64_t id = queue->front();
            queue->pop_front();
            auto it = scans.find(id);
            if (it == scans.end() || it->second.stage != Stage::Waiting) continue;
            Scan& scan = it->second;
            ScanMessage message;
            message.scanId = scan.id;
            message.cleanup = scan.cleanup ? 1 : 0;
            message.writeOpen = scan.cleanup ? 1 : 0;
            message.name = scan.name;
            message.processId = scan.processId;
            // The client may allow an open of the main group itself: one wake-up less for
            // the opener to wait on.
            const bool answerable = !scan.cleanup && scan.group == Group::Main;
            if (answerable) message.answerHandle = uint32_t(scan.file.Get()) + 1;
            auto body = EncodeScanMessage(message);
            Record record{static_cast<uint32_t>(Tag::Message), 0, scan.id,
                          std::vector<uint8_t>(body.begin(), body.end())};
            // The descriptor travels with the request, so the client need not ask for it.
            if (SendRecord(clients[0].fd.Get(), record, scan.file.Get()) != 0) {
                GiveUp(id);
                continue;
            }
            SetStage(scan, Stage::Sent);
            if (answerable) scan.answeredBy = clients[0].pid;
        }
    }

    // ---- Events ---------------------------------------------------------------------------

    void OnEvent(const fanotify_event_metadata& event, Group group) {
        UniqueFd fd(event.fd);
        if (event.fd < 0) return;
        const bool permission = (event.mask & FAN_OPEN_PERM) != 0;
        auto allow = [&] {
            if (permission) Respond(group, fd.Get(), FAN_ALLOW);
        };
        if ((scanner != 0 && event.pid == scanner) || event.pid == self) return allow();
        // No room for another close scan: nothing to look at.
        if (!permission && closeScans >= maxCloseScans) return TooMany(fd, group, false);
        if (permission) lastOpen = Clock::now();
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return allow();
        if (unloading || !clients[0].connected) return allow();
        const Stamp stamp = StampOf(st);
        const FileKey key{st.st_dev, st.st_ino};
        // Empty files need no scan (and are mostly opened to be written: no mark either);
        // large ones are marked clean, whatever their name.
        if (stamp.size == 0) return allow();
        if (TooLarge(stamp.size)) {
            if (permission) MarkClean(group, fd.Get(), stamp);
            return allow();
        }
        // One scan of a file at a time: a second open waits for the first one's verdict.
        if (auto running = scanOf.find(key); running != scanOf.end()) {
            if (!permission) return;
            if (HeldFull()) return TooMany(fd, group);
            Scan& scan = scans[running->second];
            scan.held.push_back(std::move(fd));
            ++heldOpens;
            // A close scan not sent yet now has an open waiting: it goes with the opens.
            if (scan.cleanup && scan.stage == Stage::Waiting) {
                waitingOpens.push_back(scan.id);
                Pump();
            }
            return;
        }
        if (auto it = known.find(key); it != known.end() && it->second.stamp == stamp) {
            if (it->second.state == State::Infected) {
                if (permission) Respond(group, fd.Get(), FAN_DENY);
                return;
            }
            if (it->second.state == State::Clean) {
                if (permission) MarkClean(group, fd.Get(), stamp);
                return allow();
            }
        }

        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.Get());
        char name[4096];
        const ssize_t length = ::readlink(link, name, sizeof name);
        const std::string_view path(name, length > 0 && size_t(length) < sizeof name ? size_t(length) : 0);
        if (!rules.IsTarget(path)) return allow();
        if (permission ? HeldFull() : closeScans >= maxCloseScans) {
            return TooMany(fd, group, permission);
        }

        Scan scan;
        scan.id = ++nextScanId;
        scan.key = key;
        scan.stamp = stamp;
        scan.group = group;
        scan.cleanup = !permission;
        scan.file = std::move(fd);
        scan.name = platform::FromUtf8(path);
        scan.processId = uint64_t(event.pid);
        scan.generation = generation;
        const uint64_t id = scan.id;
        (permission ? heldOpens : closeScans)++;
        (permission ? waitingOpens : waitingCloses).push_back(id);
        scanOf[key] = id;
        Scan& stored = scans.emplace(id, std::move(scan)).first->second;
        SetDeadline(stored, Clock::now() + options.scanTimeout);
        Pump();
    }

    // The numbers parked hold descriptors as the held opens do.
    bool HeldFull() const { return heldOpens + parked.size() >= maxHeldOpens; }

    // No room for one more: an open goes on at once, unscanned, as after a time-out; a
    // close scan is dropped (the file is scanned at its next open).
    void TooMany(UniqueFd& fd, Group group, bool permission = true) {
        if (permission) Respond(group, fd.Get(), FAN_ALLOW);
        LogOnce(permission ? "too many opens wait for a verdict: further ones go on unscanned"
                           : "too many closed files wait for a scan: further ones are scanned at "
                             "their next open");
    }

    void ApplyVerdict(std::map<uint64_t, Scan>::iterator it, uint32_t verdict) {
        Scan scan = Take(it);
        const bool current = scan.generation == generation;
        if (verdict == uint32_t(Verdict::Clean)) {
            Answer(scan, FAN_ALLOW);
            // The mark's own check tells whether the file is still the one judged.
            if (!current || !MarkClean(scan.group, scan.file.Get(), scan.stamp)) {
                known.erase(scan.key);
                return;
            }
            Remember(scan.key, scan.stamp, State::Clean);
            return;
        }
        if (verdict != uint32_t(Verdict::Infected)) {
            Answer(scan, FAN_ALLOW);
            // Unknown: scanned again at the next open; any other value changes nothing.
            if (verdict == uint32_t(Verdict::Unknown)) known.erase(scan.key);
            return;
        }
        // A file written during its scan keeps its must-scan mark: the verdict was for the
        // content before.
        struct stat st {};
        const bool unchanged = ::fstat(scan.file.Get(), &st) == 0 && StampOf(st) == scan.stamp;
        Answer(scan, unchanged ? FAN_DENY : FAN_ALLOW);
        if (unchanged && current) {
            Remember(scan.key, scan.stamp, State::Infected);
        } else {
            known.erase(scan.key);
        }
    }

    // ---- Clients --------------------------------------------------------------------------

    void Accept(size_t port) {
        UniqueFd fd(::accept4(listeners[port].Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) return;
        // One connection per port, and only from root.
        if (clients[port].fd || !platform::drivers::PeerIsRoot(fd.Get())) return;
        ucred peer{};
        socklen_t size = sizeof peer;
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size);
        clients[port].fd = std::move(fd);
        clients[port].connected = false;
        clients[port].pid = peer.pid;
        Watch(clients[port].fd.Get(), EPOLLIN, kClient + port);
    }

    void LetAllGo() {
        while (!scans.empty()) GiveUp(scans.begin()->first);
        waitingOpens.clear();
        waitingCloses.clear();
    }

    void Disconnect(size_t port) {
        if (poller && clients[port].fd) ::epoll_ctl(poller.Get(), EPOLL_CTL_DEL, clients[port].fd.Get(), nullptr);
        clients[port] = Client{};
        // Requests sent to a scanner that has gone fail at once: their opens go on.
        if (port == 0) LetAllGo();
    }

    void Answer(size_t port, uint64_t id, Status status, std::vector<uint8_t> body = {},
                int passFd = -1) {
        Record result{static_cast<uint32_t>(Tag::CommandResult), static_cast<uint32_t>(status),
                      id, std::move(body)};
        if (SendRecord(clients[port].fd.Get(), result, passFd) != 0) Disconnect(port);
    }

    void OnConnect(size_t port, const Record& record) {
        auto context = DecodeConnectContext(record.body);
        Status status = Status::Success;
        if (!context || context->portKind != port + 1) status = Status::InvalidParameter3;
        Record result{static_cast<uint32_t>(Tag::ConnectResult), static_cast<uint32_t>(status),
                      0, {}};
        // The scan port's client gets the group its opens come from, to allow them itself.
        const int group = port == 0 && status == Status::Success ? groups[0].Get() : -1;
        if (SendRecord(clients[port].fd.Get(), result, group) != 0 || status != Status::Success)
            return Disconnect(port);
        clients[port].connected = true;
        if (port == 0) {
            scanner = clients[port].pid;
            Unpark(scanner);
            for (size_t i = 0; i < 5; ++i) rules.paths[i] = platform::ToUtf8(context->paths[i]);
            // A new scanner may judge with another signature set.
            ForgetVerdicts();
        }
    }

    void OnCommand(size_t port, const Record& record, UniqueFd passed) {
        auto command = DecodeCommand(record.body);
        if (!command) return Answer(port, record.id, Status::InvalidParameter);
        switch (command->code) {
            case uint32_t(CommandCode::CreateSection): {
                auto it = scans.find(command->scanId);
                if (it == scans.end() || it->second.stage == Stage::Waiting ||
                    it->second.stage == Stage::Sent) {
                    // Given up: the client gets no descriptor, so it allows nothing.
                    if (it == scans.end()) parked.erase(command->scanId);
                    return Answer(port, record.id, Status::NotFound);
                }
                Scan& scan = it->second;
                if (scan.stage == Stage::Aborted) return Answer(port, record.id, Status::Cancelled);
                SetStage(scan, Stage::Taken);
                if (scan.generation == generation) Remember(scan.key, scan.stamp, State::Scanning);
                return Answer(port, record.id, Status::Success, std::vector<uint8_t>(8, 0),
                              scan.file.Get());
            }
            case uint32_t(CommandCode::ScanResult): {
                // A verdict with no reply before it: the client judged at once through the
                // descriptor that came with the request.
                auto it = scans.find(command->scanId);
                if (it == scans.end() || it->second.stage == Stage::Waiting) {
                    // A late verdict: the client is done with the open's number.
                    parked.erase(command->scanId);
                    return Answer(port, record.id, Status::NotFound);
                }
                ApplyVerdict(it, uint32_t(command->argument));
                // Id 0 asks for an answer only when the verdict is refused: the client's
                // worker is not woken for each open it judged.
                if (record.id != kUnansweredVerdict) Answer(port, record.id, Status::Success);
                return Pump();
            }
            case uint32_t(CommandCode::QueryState): {
                struct stat st {};
                if (!passed || ::fstat(passed.Get(), &st) != 0 || !S_ISREG(st.st_mode))
                    return Answer(port, record.id, Status::Unsuccessful);
                auto it = known.find({st.st_dev, st.st_ino});
                const bool mustScan = it == known.end() || !(it->second.stamp == StampOf(st));
                return Answer(port, record.id, Status::Success, {uint8_t(mustScan ? 1 : 0)});
            }
            case uint32_t(CommandCode::ForgetVerdicts):
                ForgetVerdicts();
                return Answer(port, record.id, Status::Success);
            default:
                return Answer(port, record.id, Status::InvalidParameter);
        }
    }

    void OnReply(size_t port, const Record& record) {
        if (port != 0) return;
        auto it = scans.find(record.id);
        if (it == scans.end() || it->second.stage != Stage::Sent) return;
        Scan& scan = it->second;
        // Taken: the client has the descriptor that came with the request.
        SetStage(scan, Stage::Taken);
        if (scan.generation == generation) Remember(scan.key, scan.stamp, State::Scanning);
        scan.workerId = uint32_t(record.body[0]) | uint32_t(record.body[1]) << 8 |
                        uint32_t(record.body[2]) << 16 | uint32_t(record.body[3]) << 24;
        SetDeadline(scan, Clock::now() + options.scanTimeout);
        Pump();
    }

    void OnClient(size_t port) {
        Record record;
        int passedFd = -1;
        int rc = ReceiveRecord(clients[port].fd.Get(), &record, &passedFd);
        UniqueFd passed(passedFd);
        if (rc == EAGAIN || rc == ENODATA) return;
        if (rc != 0) return Disconnect(port);
        if (!clients[port].connected) {
            if (record.tag != uint32_t(Tag::Connect)) return Disconnect(port);
            return OnConnect(port, record);
        }
        switch (static_cast<Tag>(record.tag)) {
            case Tag::Command: return OnCommand(port, record, std::move(passed));
            case Tag::Reply: return OnReply(port, record);
            default: return;
        }
    }

    // ---- Time-outs -------------------------------------------------------------------------

    void Expire() {
        const auto now = Clock::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now) {
            const uint64_t id = deadlines.begin()->second;
            Scan& scan = scans.at(id);
            if (scan.stage == Stage::Waiting || scan.stage == Stage::Sent ||
                scan.stage == Stage::Aborted) {
                // No reply in time, or no verdict after the abort: the opens go on
                // unscanned, and the next open scans again.
                GiveUp(id);
                continue;
            }
            auto body = EncodeAbortMessage({uint32_t(MessageKind::AbortScan), id, scan.workerId});
            Record abort{static_cast<uint32_t>(Tag::Message), 0, id,
                         std::vector<uint8_t>(body.begin(), body.end())};
            if (clients[1].connected && SendRecord(clients[1].fd.Get(), abort) == 0) {
                SetStage(scan, Stage::Aborted);
                SetDeadline(scan, now + std::chrono::seconds(1));
            } else {
                GiveUp(id);
            }
        }
        Pump();
    }

    int TimeoutMs() const {
        Clock::time_point next = std::min(closesRearm, NextCloseAt());
        if (!deadlines.empty()) next = std::min(next, deadlines.begin()->first);
        if (next == Clock::time_point::max()) return -1;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return int(std::clamp<int64_t>(ms + 1, 0, 60000));
    }

    // ---- Unloading --------------------------------------------------------------------------

    // New scans fail, every held open goes on, and the client hears that the filter
    // unloads; its answer is awaited for a few seconds at most.
    void Unload() {
        unloading = true;
        LetAllGo();
        if (!clients[1].connected) return;
        auto body = EncodeAbortMessage({uint32_t(MessageKind::Unloading), 0, 0});
        Record message{static_cast<uint32_t>(Tag::Message), 0, ++nextScanId,
                       std::vector<uint8_t>(body.begin(), body.end())};
        if (SendRecord(clients[1].fd.Get(), message) != 0) return;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            // Opens keep flowing while the answer is awaited.
            pollfd fds[3] = {{clients[1].fd.Get(), POLLIN, 0},
                             {groups[0].Get(), POLLIN, 0},
                             {overlayWake.Get(), POLLIN, 0}};
            if (::poll(fds, 3, 100) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) ReadEvents();
            if (fds[2].revents & POLLIN) TakeOverlayEvents();
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                Record reply;
                int fd = -1;
                int rc = ReceiveRecord(clients[1].fd.Get(), &reply, &fd);
                if (fd >= 0) ::close(fd);
                if (rc == EAGAIN || rc == ENODATA) continue;
                return;  // the reply, or the client went away
            }
        }
    }

    // ---- Reading events ----------------------------------------------------------------------

    void HandleBatch(const uint8_t* bytes, size_t size, Group group) {
        auto* event = reinterpret_cast<const fanotify_event_metadata*>(bytes);
        ssize_t left = ssize_t(size);
        while (FAN_EVENT_OK(event, left)) {
            if (event->vers == FANOTIFY_METADATA_VERSION) {
                OnEvent(*event, group);
            } else if (event->fd >= 0) {
                if (event->mask & FAN_OPEN_PERM) Respond(group, event->fd, FAN_ALLOW);
                ::close(event->fd);
            }
            event = FAN_EVENT_NEXT(event, left);
        }
    }

    void ReadEvents() {
        alignas(fanotify_event_metadata) uint8_t buffer[kEventBatch];
        for (;;) {
            ssize_t got = ::read(groups[0].Get(), buffer, sizeof buffer);
            if (got <= 0) return;
            HandleBatch(buffer, size_t(got), Group::Main);
            // Room left for another event: the queue was empty (poll tells of new ones).
            if (size_t(got) + FAN_EVENT_METADATA_LEN + 64 < sizeof buffer) return;
        }
    }

    // The closes that came, a bounded number of batches; then the group is left alone for
    // a while (its events pile up in the kernel, bounded there; an overflow loses only the
    // early look at a file, which its next open makes up for).
    void ReadCloses() {
        alignas(fanotify_event_metadata) uint8_t buffer[kEventBatch];
        for (int batch = 0; batch < 16; ++batch) {
            ssize_t got = ::read(closeGroup.Get(), buffer, sizeof buffer);
            if (got <= 0) break;
            HandleBatch(buffer, size_t(got), Group::Main);
            if (size_t(got) + FAN_EVENT_METADATA_LEN + 64 < sizeof buffer) break;
        }
        closesRearm = Clock::now() + kCloseBatchPause;
    }

    void RearmCloses() {
        if (closesRearm > Clock::now()) return;
        closesRearm = Clock::time_point::max();
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u64 = kCloses;
        ::epoll_ctl(poller.Get(), EPOLL_CTL_MOD, closeGroup.Get(), &event);
    }

    // The overlay reader's thread: one batch at a time, handed to the main loop.
    void ReadOverlayGroup() {
        std::vector<uint8_t> buffer(kEventBatch);
        for (;;) {
            pollfd fds[2] = {{groups[1].Get(), POLLIN, 0}, {overlayStop.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t got = ::read(groups[1].Get(), buffer.data(), buffer.size());
            if (got <= 0) continue;
            std::unique_lock hold(overlayLock);
            overlayBatch.assign(buffer.begin(), buffer.begin() + got);
            uint64_t one = 1;
            [[maybe_unused]] ssize_t rc = ::write(overlayWake.Get(), &one, sizeof one);
            overlayTaken.wait(hold, [&] { return overlayBatch.empty() || overlayStopping; });
            if (overlayStopping) return;
        }
    }

    static void CloseUnread(std::vector<uint8_t>& batch) {
        auto* event = reinterpret_cast<const fanotify_event_metadata*>(batch.data());
        ssize_t left = ssize_t(batch.size());
        while (FAN_EVENT_OK(event, left)) {
            if (event->fd >= 0) ::close(event->fd);
            event = FAN_EVENT_NEXT(event, left);
        }
        batch.clear();
    }

    void TakeOverlayEvents() {
        uint64_t count;
        [[maybe_unused]] ssize_t rc = ::read(overlayWake.Get(), &count, sizeof count);
        std::vector<uint8_t> batch;
        {
            std::lock_guard hold(overlayLock);
            batch.swap(overlayBatch);
        }
        overlayTaken.notify_all();
        if (!batch.empty()) HandleBatch(batch.data(), batch.size(), Group::Overlay);
    }

    // What the main loop waits on, each under its own number.
    enum Source : uint64_t { kStop, kEvents, kCloses, kMounts, kOverlay, kListener, kClient = kListener + 3 };

    void Watch(int fd, uint32_t events, uint64_t tag) {
        if (!poller || fd < 0) return;
        epoll_event event{};
        event.events = events;
        event.data.u64 = tag;
        ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, fd, &event);
    }

    int Run() {
        // An opener waits for each wake-up of the daemon: in a run of opens the next is looked
        // for without sleeping. Only an open ends the wait: a verdict is off the opener's
        // path (the worker allowed it already), and the look goes on after it. Time-outs and
        // paced close scans are due in milliseconds: they wait for the end of the look.
        platform::drivers::SpinWait spin;
        for (;;) {
            epoll_event ready[16];
            int n = 0;
            const bool found = spin.Look([&] {
                n = ::epoll_wait(poller.Get(), ready, 16, 0);
                return n != 0;
            });
            if (!found) n = ::epoll_wait(poller.Get(), ready, 16, TimeoutMs());
            if (n < 0 && errno != EINTR) return errno;
            bool stop = false, events = false, closes = false, overlay = false, mounts = false;
            std::array<bool, 3> accept{}, client{};
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = ready[i].data.u64;
                if (tag == kStop) stop = true;
                if (tag == kEvents) events = true;
                if (tag == kCloses) closes = true;
                if (tag == kOverlay) overlay = true;
                if (tag == kMounts) mounts = true;
                if (tag >= kListener && tag < kClient) accept[tag - kListener] = true;
                if (tag >= kClient && tag < kClient + 3) client[tag - kClient] = true;
            }
            if (stop) break;
            // Clients first: their verdicts free the opens that wait.
            for (size_t port = 0; port < 3; ++port) {
                if (client[port] && clients[port].fd) OnClient(port);
            }
            if (events || overlay) spin.Came();
            if (events) ReadEvents();
            if (overlay) TakeOverlayEvents();
            if (events || overlay) spin.Idle();
            if (closes) ReadCloses();
            RearmCloses();
            if (mounts) {
                ::lseek(mountinfo.Get(), 0, SEEK_SET);
                char scratch[4096];
                while (::read(mountinfo.Get(), scratch, sizeof scratch) > 0) {
                }
                MarkMounts(nullptr);
            }
            for (size_t port = 0; port < 3; ++port) {
                if (accept[port]) Accept(port);
            }
            Expire();
        }
        Unload();
        return 0;
    }
};

std::unique_ptr<FileFilterDaemon> FileFilterDaemon::Create(const DaemonOptions& options,
                                                           std::string* error,
                                                           bool* unavailable) {
    *unavailable = false;
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->SetBounds();
    impl->groups[0].Reset(::fanotify_init(
        FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
        O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!impl->groups[0]) {
        int rc = errno;
        *unavailable = rc == ENOSYS || rc == EINVAL;
        *error = std::string("fanotify cannot be used: ") + std::strerror(rc);
        return nullptr;
    }
    impl->closeGroup.Reset(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                                           O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!impl->closeGroup) {
        *error = std::string("fanotify cannot be used: ") + std::strerror(errno);
        return nullptr;
    }
    impl->stopEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!options.mounts) impl->mountinfo.Reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (int rc = impl->MarkMounts(error); rc != 0) {
        // EINVAL for a permission event: the kernel was built without them.
        *unavailable = rc == EINVAL;
        return nullptr;
    }
    for (PortKind kind : {PortKind::Scan, PortKind::Abort, PortKind::Query}) {
        if (impl->Listen(kind, error) != 0) return nullptr;
    }
    if (!impl->poller) {
        *error = std::string("cannot wait for events: ") + std::strerror(errno);
        return nullptr;
    }
    impl->Watch(impl->stopEvent.Get(), EPOLLIN, Impl::kStop);
    impl->Watch(impl->groups[0].Get(), EPOLLIN, Impl::kEvents);
    impl->Watch(impl->closeGroup.Get(), EPOLLIN | EPOLLONESHOT, Impl::kCloses);
    impl->Watch(impl->mountinfo.Get(), EPOLLPRI, Impl::kMounts);
    for (size_t port = 0; port < 3; ++port)
        impl->Watch(impl->listeners[port].Get(), EPOLLIN, Impl::kListener + port);
    return std::unique_ptr<FileFilterDaemon>(new FileFilterDaemon(std::move(impl)));
}

FileFilterDaemon::FileFilterDaemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileFilterDaemon::~FileFilterDaemon() {
    for (const std::string& path : impl_->portPaths) {
        if (!path.empty()) ::unlink(path.c_str());
    }
}

int FileFilterDaemon::Run() { return impl_->Run(); }

void FileFilterDaemon::Stop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(impl_->stopEvent.Get(), &one, sizeof one);
}

}  // namespace fsfilter
