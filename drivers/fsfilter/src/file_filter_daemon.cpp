#include "fsfilter/file_filter_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fsfilter/protocol.h"
#include "platform/driver_daemon.h"
#include "platform/locations.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace fsfilter {
namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// Files this large or empty are taken as clean without a scan (0xB00000 bytes and more).
bool SkippedBySize(uint64_t size) { return size == 0 || (size & ~uint64_t(0xFFFFF)) > 0xA00000; }

constexpr std::array<std::string_view, 6> kDatabaseNames{
    "Velnor.db", "Velnor.db-journal", "Cache.db", "Cache.db-journal", "Blacklist.db",
    "Blacklist.db-journal"};

// File systems never watched by default: no device behind them, or not local.
bool LocalFileSystem(const std::string& type, const std::string& source) {
    if (type == "tmpfs") return true;
    static const std::set<std::string> kNot{"nfs", "nfs4", "cifs", "smb3", "fuse", "fuseblk",
                                            "9p", "ceph", "glusterfs", "squashfs", "iso9660",
                                            "udf"};
    return source.rfind("/dev/", 0) == 0 && kNot.count(type) == 0;
}

// Mount points of local file systems, from /proc/self/mountinfo.
std::vector<std::string> LocalMounts() {
    std::vector<std::string> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point, field;
        fields >> id >> parent >> devno >> root >> point;
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        if (!LocalFileSystem(type, source)) continue;
        // Octal escapes of spaces and the like in the mount point.
        std::string decoded;
        for (size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded.push_back(char(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                decoded.push_back(point[i]);
            }
        }
        mounts.push_back(decoded);
    }
    return mounts;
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

// The verdict states of a file the daemon knows (the committed view).
enum class State { Infected = 1, Clean = 2, Scanning = 4 };
struct Known {
    Stamp stamp;
    State state;
};
constexpr size_t kMaxKnown = 65536;

enum class Stage { Sent, Replied, Sectioned, Aborted };

struct Scan {
    uint64_t id = 0;
    FileKey key;
    Stamp stamp;
    UniqueFd file;                // read-only descriptor of the event
    std::vector<UniqueFd> held;   // permission events waiting for the verdict
    Stage stage = Stage::Sent;
    Clock::time_point deadline;
    uint32_t workerId = 0;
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
    UniqueFd fanotify;
    UniqueFd stopEvent;
    UniqueFd mountinfo;  // watched for mount changes when every local file system is watched
    std::array<UniqueFd, 3> listeners;
    std::array<Client, 3> clients;  // by port: scan, abort, query
    std::array<std::string, 3> portPaths;
    std::set<std::string> marked;

    TargetRules rules;       // all paths empty until a scanner connects: nothing is a target
    pid_t scanner = 0;
    uint64_t nextScanId = 0;
    std::map<uint64_t, Scan> scans;
    std::map<FileKey, uint64_t> scanOf;
    std::map<FileKey, Known> known;
    size_t ignoreMarks = 0;
    bool unloading = false;

    // ---- Set-up ---------------------------------------------------------------------------

    int MarkMounts(std::string* error) {
        std::vector<std::string> mounts = options.mounts ? *options.mounts : LocalMounts();
        for (const std::string& mount : mounts) {
            if (marked.count(mount)) continue;
            if (::fanotify_mark(fanotify.Get(), FAN_MARK_ADD | FAN_MARK_MOUNT,
                                FAN_OPEN_PERM | FAN_CLOSE_WRITE, AT_FDCWD, mount.c_str()) != 0) {
                int rc = errno;
                // A mount that went away between the listing and the mark is no error.
                if (!options.mounts && (rc == ENOENT || rc == EACCES)) continue;
                if (error) *error = "cannot watch " + mount + ": " + std::strerror(rc);
                return rc;
            }
            marked.insert(mount);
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

    void Respond(int eventFd, uint32_t response) {
        fanotify_response answer{eventFd, response};
        while (::write(fanotify.Get(), &answer, sizeof answer) < 0 && errno == EINTR) {
        }
    }

    // Adds the ignore mark of a clean file, unless the file changed since `stamp`: the
    // mark and a write racing it must not leave the new content unscanned.
    void MarkClean(int fd, const Stamp& stamp) {
        if (ignoreMarks >= options.maxIgnoreMarks) FlushMarks();
        if (::fanotify_mark(fanotify.Get(), FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM,
                            fd, nullptr) != 0) {
            return;
        }
        ++ignoreMarks;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !(StampOf(st) == stamp)) {
            ::fanotify_mark(fanotify.Get(), FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK,
                            FAN_OPEN_PERM, fd, nullptr);
        }
    }

    void FlushMarks() {
        ::fanotify_mark(fanotify.Get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
        ignoreMarks = 0;
    }

    void Remember(const FileKey& key, const Stamp& stamp, State state) {
        if (known.size() >= kMaxKnown && !known.count(key)) known.clear();
        known[key] = {stamp, state};
    }

    // ---- Events ---------------------------------------------------------------------------

    void OnEvent(const fanotify_event_metadata& event) {
        UniqueFd fd(event.fd);
        const bool permission = (event.mask & FAN_OPEN_PERM) != 0;
        auto allow = [&] {
            if (permission) Respond(fd.Get(), FAN_ALLOW);
        };
        if (event.fd < 0) return;
        if (event.pid == scanner || event.pid == ::getpid()) return allow();
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return allow();
        const Stamp stamp = StampOf(st);
        const FileKey key{st.st_dev, st.st_ino};
        if (unloading || clients[0].fd.Get() < 0 || !clients[0].connected) return allow();

        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.Get());
        std::string name(4096, '\0');
        ssize_t length = ::readlink(link, name.data(), name.size());
        name.resize(length > 0 ? size_t(length) : 0);
        if (!rules.IsTarget(name)) return allow();
        if (SkippedBySize(stamp.size)) {
            if (permission) MarkClean(fd.Get(), stamp);
            return allow();
        }
        // One scan of a file at a time: a second open waits for the first one's verdict.
        if (auto running = scanOf.find(key); running != scanOf.end()) {
            if (permission) scans[running->second].held.push_back(std::move(fd));
            return;
        }
        if (auto it = known.find(key); it != known.end() && it->second.stamp == stamp) {
            if (it->second.state == State::Infected) {
                if (permission) Respond(fd.Get(), FAN_DENY);
                return;
            }
            // Clean (a flushed mark) and a scan given up after its section: no new scan
            // until the file changes.
            if (permission && it->second.state == State::Clean) MarkClean(fd.Get(), stamp);
            return allow();
        }

        Scan scan;
        scan.id = ++nextScanId;
        scan.key = key;
        scan.stamp = stamp;
        ScanMessage message;
        message.scanId = scan.id;
        message.cleanup = permission ? 0 : 1;
        message.writeOpen = permission ? 0 : 1;
        message.name = platform::FromUtf8(name);
        message.processId = uint64_t(event.pid);
        auto body = EncodeScanMessage(message);
        Record record{static_cast<uint32_t>(Tag::Message), 0, scan.id,
                      std::vector<uint8_t>(body.begin(), body.end())};
        if (SendRecord(clients[0].fd.Get(), record) != 0) return allow();
        if (permission) {
            scan.file.Reset(::dup(fd.Get()));
            scan.held.push_back(std::move(fd));
        } else {
            scan.file = std::move(fd);
        }
        scan.deadline = Clock::now() + options.scanTimeout;
        scanOf[key] = scan.id;
        scans.emplace(scan.id, std::move(scan));
    }

    // Ends a scan: the held opens are allowed, or denied for an infected file.
    void Finish(uint64_t id, uint32_t response) {
        auto it = scans.find(id);
        if (it == scans.end()) return;
        for (UniqueFd& held : it->second.held) Respond(held.Get(), response);
        scanOf.erase(it->second.key);
        scans.erase(it);
    }

    void ApplyVerdict(Scan& scan, uint32_t verdict) {
        struct stat st {};
        const bool unchanged = ::fstat(scan.file.Get(), &st) == 0 && StampOf(st) == scan.stamp;
        uint32_t response = FAN_ALLOW;
        switch (verdict) {
            case uint32_t(Verdict::Unknown):
                known.erase(scan.key);
                break;
            case uint32_t(Verdict::Infected):
                // A file written during its scan keeps its must-scan mark: the verdict was
                // for the content before.
                if (unchanged) {
                    Remember(scan.key, scan.stamp, State::Infected);
                    response = FAN_DENY;
                } else {
                    known.erase(scan.key);
                }
                break;
            case uint32_t(Verdict::Clean):
                if (unchanged) {
                    Remember(scan.key, scan.stamp, State::Clean);
                    MarkClean(scan.file.Get(), scan.stamp);
                } else {
                    known.erase(scan.key);
                }
                break;
            default:
                break;  // any other value changes nothing but still ends the scan
        }
        Finish(scan.id, response);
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
    }

    void Disconnect(size_t port) {
        clients[port] = Client{};
        if (port == 0) {
            // Requests sent to a scanner that has gone fail at once: their opens go on.
            while (!scans.empty()) Finish(scans.begin()->first, FAN_ALLOW);
        }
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
        if (SendRecord(clients[port].fd.Get(), result) != 0 || status != Status::Success)
            return Disconnect(port);
        clients[port].connected = true;
        if (port == 0) {
            scanner = clients[port].pid;
            for (size_t i = 0; i < 5; ++i) rules.paths[i] = platform::ToUtf8(context->paths[i]);
            // A new scanner may judge with another signature set: forget every verdict.
            FlushMarks();
            known.clear();
        }
    }

    void OnCommand(size_t port, const Record& record, UniqueFd passed) {
        auto command = DecodeCommand(record.body);
        if (!command) return Answer(port, record.id, Status::InvalidParameter);
        switch (command->code) {
            case uint32_t(CommandCode::CreateSection): {
                auto it = scans.find(command->scanId);
                if (it == scans.end() || it->second.stage == Stage::Sent)
                    return Answer(port, record.id, Status::NotFound);
                Scan& scan = it->second;
                if (scan.stage == Stage::Aborted) return Answer(port, record.id, Status::Cancelled);
                scan.stage = Stage::Sectioned;
                Remember(scan.key, scan.stamp, State::Scanning);
                return Answer(port, record.id, Status::Success, std::vector<uint8_t>(8, 0),
                              scan.file.Get());
            }
            case uint32_t(CommandCode::ScanResult): {
                auto it = scans.find(command->scanId);
                if (it == scans.end()) return Answer(port, record.id, Status::NotFound);
                ApplyVerdict(it->second, uint32_t(command->argument));
                return Answer(port, record.id, Status::Success);
            }
            case uint32_t(CommandCode::QueryState): {
                struct stat st {};
                if (!passed || ::fstat(passed.Get(), &st) != 0 || !S_ISREG(st.st_mode))
                    return Answer(port, record.id, Status::Unsuccessful);
                auto it = known.find({st.st_dev, st.st_ino});
                const bool mustScan = it == known.end() || !(it->second.stamp == StampOf(st));
                return Answer(port, record.id, Status::Success, {uint8_t(mustScan ? 1 : 0)});
            }
            default:
                return Answer(port, record.id, Status::InvalidParameter);
        }
    }

    void OnReply(size_t port, const Record& record) {
        if (port != 0) return;
        auto it = scans.find(record.id);
        if (it == scans.end() || it->second.stage != Stage::Sent) return;
        it->second.stage = Stage::Replied;
        it->second.workerId = uint32_t(record.body[0]) | uint32_t(record.body[1]) << 8 |
                              uint32_t(record.body[2]) << 16 | uint32_t(record.body[3]) << 24;
        it->second.deadline = Clock::now() + options.scanTimeout;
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
        std::vector<uint64_t> expired;
        for (auto& [id, scan] : scans) {
            if (scan.deadline <= now) expired.push_back(id);
        }
        for (uint64_t id : expired) {
            Scan& scan = scans[id];
            if (scan.stage == Stage::Sent || scan.stage == Stage::Aborted) {
                // No reply in time, or no verdict after the abort: the opens go on
                // unscanned; a file whose section was handed out stays "scanning".
                Finish(id, FAN_ALLOW);
                continue;
            }
            auto body = EncodeAbortMessage({uint32_t(MessageKind::AbortScan), id, scan.workerId});
            Record abort{static_cast<uint32_t>(Tag::Message), 0, id,
                         std::vector<uint8_t>(body.begin(), body.end())};
            if (clients[1].connected && SendRecord(clients[1].fd.Get(), abort) == 0) {
                scan.stage = Stage::Aborted;
                scan.deadline = now + std::chrono::seconds(1);
            } else {
                Finish(id, FAN_ALLOW);
            }
        }
    }

    int TimeoutMs() const {
        if (scans.empty()) return -1;
        auto next = Clock::time_point::max();
        for (const auto& [id, scan] : scans) next = std::min(next, scan.deadline);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return int(std::clamp<int64_t>(ms + 1, 0, 60000));
    }

    // ---- Unloading --------------------------------------------------------------------------

    // New scans fail, every held open goes on, and the client hears that the filter
    // unloads; its answer is awaited for a few seconds at most.
    void Unload() {
        unloading = true;
        while (!scans.empty()) Finish(scans.begin()->first, FAN_ALLOW);
        if (!clients[1].connected) return;
        auto body = EncodeAbortMessage({uint32_t(MessageKind::Unloading), 0, 0});
        Record message{static_cast<uint32_t>(Tag::Message), 0, ++nextScanId,
                       std::vector<uint8_t>(body.begin(), body.end())};
        if (SendRecord(clients[1].fd.Get(), message) != 0) return;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            // Opens keep flowing while the answer is awaited.
            pollfd fds[2] = {{clients[1].fd.Get(), POLLIN, 0}, {fanotify.Get(), POLLIN, 0}};
            if (::poll(fds, 2, 100) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) ReadEvents();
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

    void ReadEvents() {
        alignas(fanotify_event_metadata) char buffer[8192];
        for (;;) {
            ssize_t got = ::read(fanotify.Get(), buffer, sizeof buffer);
            if (got <= 0) return;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            ssize_t left = got;
            while (FAN_EVENT_OK(event, left)) {
                if (event->vers == FANOTIFY_METADATA_VERSION) {
                    OnEvent(*event);
                } else if (event->fd >= 0) {
                    if (event->mask & FAN_OPEN_PERM) Respond(event->fd, FAN_ALLOW);
                    ::close(event->fd);
                }
                event = FAN_EVENT_NEXT(event, left);
            }
        }
    }

    int Run() {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({stopEvent.Get(), POLLIN, 0});
            fds.push_back({fanotify.Get(), POLLIN, 0});
            fds.push_back({mountinfo.Get(), POLLPRI, 0});
            for (const UniqueFd& listener : listeners) fds.push_back({listener.Get(), POLLIN, 0});
            for (const Client& client : clients) fds.push_back({client.fd.Get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), TimeoutMs()) < 0 && errno != EINTR) return errno;
            if (fds[0].revents & POLLIN) break;
            if (fds[1].revents & POLLIN) ReadEvents();
            if (fds[2].revents & (POLLPRI | POLLERR)) {
                ::lseek(mountinfo.Get(), 0, SEEK_SET);
                char scratch[4096];
                while (::read(mountinfo.Get(), scratch, sizeof scratch) > 0) {
                }
                MarkMounts(nullptr);
            }
            for (size_t port = 0; port < 3; ++port) {
                if (fds[3 + port].revents & POLLIN) Accept(port);
            }
            for (size_t port = 0; port < 3; ++port) {
                const short events = fds[6 + port].revents;
                if (fds[6 + port].fd >= 0 && clients[port].fd && (events & (POLLIN | POLLHUP | POLLERR)))
                    OnClient(port);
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
    impl->fanotify.Reset(::fanotify_init(
        FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
        O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!impl->fanotify) {
        int rc = errno;
        *unavailable = rc == ENOSYS || rc == EINVAL;
        *error = std::string("fanotify cannot be used: ") + std::strerror(rc);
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
