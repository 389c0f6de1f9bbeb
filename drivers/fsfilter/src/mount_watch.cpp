#include "mount_watch.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "folders.h"

namespace fsfilter {
namespace {

// The octal escapes of a mount table (space, tab, newline, backslash) undone.
std::string Unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(uint8_t(text[i + 1])) &&
            std::isdigit(uint8_t(text[i + 2])) && std::isdigit(uint8_t(text[i + 3]))) {
            out.push_back(char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

uint32_t Number(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' ? uint32_t(value) : 0;
}

bool IsFuse(std::string_view type) { return type == "fuse" || type == "fuseblk" || type.starts_with("fuse."); }

// Lookups there may wait on a server or an automounter.
constexpr std::string_view kRemote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "9p",
                                        "afs", "glusterfs", "virtiofs", "autofs", "coda",
                                        "lustre", "ncpfs", "davfs"};
// No device behind them, yet they hold files.
constexpr std::string_view kMemoryTypes[] = {"tmpfs", "ramfs", "zfs"};

}  // namespace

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
        entry.id = Number(id);
        entry.parent = Number(parent);
        entry.point = Unescape(point);
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

std::vector<std::string> OverlayLayers(std::string_view superOptions) {
    // The options are separated by ','; inside one, a ',' shows as an octal escape. A list
    // of lower layers is separated by ':', a ':' in a folder's name escaped by '\'.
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

// ---- File system types ---------------------------------------------------------------------

void FileSystemTypes::Read(std::string_view table) {
    blockTypes_.clear();
    otherTypes_.clear();
    std::istringstream lines{std::string(table)};
    std::string line;
    while (std::getline(lines, line)) {
        // "nodev\ttmpfs" or "\text4": a type without "nodev" lives on a block device.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string type = line.substr(tab + 1);
        if (type.empty()) continue;
        (line.compare(0, tab, "nodev") == 0 ? otherTypes_ : blockTypes_).insert(type);
    }
}

bool FileSystemTypes::Knows(std::string_view type) const {
    return blockTypes_.count(type) != 0 || otherTypes_.count(type) != 0;
}

FileSystemTypes::Kind FileSystemTypes::KindOf(std::string_view type) const {
    if (type == "overlay") return Kind::Overlay;
    if (IsFuse(type)) return Kind::NotWatched;
    for (std::string_view memory : kMemoryTypes) {
        if (type == memory) return Kind::Watched;
    }
    return blockTypes_.count(type) != 0 ? Kind::Watched : Kind::NotWatched;
}

bool FileSystemTypes::Walkable(std::string_view type) {
    if (IsFuse(type)) return false;
    for (std::string_view remote : kRemote) {
        if (type == remote) return false;
    }
    return true;
}

// ---- The watch -----------------------------------------------------------------------------

MountWatch::MountWatch(MountSystem& system, pid_t self, std::vector<std::string> folders, bool named,
                       std::function<void(const std::string&)> logOnce)
    : system_(system), self_(self), folders_(std::move(folders)), named_(named), logOnce_(std::move(logOnce)) {}

int MountWatch::Start(std::string* error) {
    if (folders_.empty()) return 0;
    types_.Read(system_.FileSystemTable());
    if (named_) {
        for (const std::string& folder : folders_) {
            if (system_.Exists(folder)) continue;
            if (error) *error = "cannot watch " + folder + ": " + std::strerror(ENOENT);
            return ENOENT;
        }
    }
    own_ = system_.NamespaceOf(self_).value_or(0);
    const std::optional<std::string> table = system_.MountTable(self_);
    if (!table) {
        if (error) *error = "the mount table cannot be read";
        return EIO;
    }
    bool retry = false;
    if (int rc = MarkTable(self_, *table, error, &retry); rc != 0) return rc;
    // The daemon's own table tells of its changes by itself.
    namespaces_[own_] = Namespace{self_, retry ? std::string() : *table, true};
    Look(true);
    return 0;
}

void MountWatch::OwnTableChanged() {
    if (auto own = namespaces_.find(own_); own != namespaces_.end()) Refresh(own_, own->second);
}

void MountWatch::FollowedTablesChanged() {
    for (auto it = namespaces_.begin(); it != namespaces_.end();) {
        if (it->first == own_ || !it->second.followed || Refresh(it->first, it->second)) {
            ++it;
        } else {
            it = namespaces_.erase(it);
        }
    }
}

void MountWatch::Look(bool everyProcess) {
    if (folders_.empty()) return;
    std::unordered_map<pid_t, Process> seen;
    for (pid_t pid : system_.Processes()) {
        auto known = processes_.find(pid);
        if (known != processes_.end() && known->second.confirmed && !everyProcess) {
            seen.emplace(pid, known->second);
        } else if (std::optional<uint64_t> ns = system_.NamespaceOf(pid)) {
            seen.emplace(pid, Process{*ns, known != processes_.end()});
        }
    }
    processes_.swap(seen);
    std::set<uint64_t> alive{own_};
    for (const auto& [pid, process] : processes_) {
        alive.insert(process.ns);
        if (namespaces_.count(process.ns) == 0) AddNamespace(process.ns, pid);
    }
    for (auto it = namespaces_.begin(); it != namespaces_.end();) {
        Namespace& ns = it->second;
        bool keep = alive.count(it->first) != 0;
        // Tables the kernel does not tell of are read at each look; one whose marks failed
        // is tried again.
        if (keep && (!ns.followed || ns.table.empty())) keep = Refresh(it->first, ns) || it->first == own_;
        it = keep ? std::next(it) : namespaces_.erase(it);
    }
}

void MountWatch::AddNamespace(uint64_t id, pid_t member) {
    Namespace& ns = namespaces_[id];
    ns.member = member;
    // Told of its mounts first, then its table read: no mount falls in between.
    ns.followed = system_.FollowNamespace(member);
    if (!Refresh(id, ns)) namespaces_.erase(id);
}

bool MountWatch::Refresh(uint64_t id, Namespace& ns) {
    // The member may have gone, or its number be another process's now.
    if (system_.NamespaceOf(ns.member) != id) {
        ns.member = 0;
        for (const auto& [pid, process] : processes_) {
            if (process.ns == id && system_.NamespaceOf(pid) == id) {
                ns.member = pid;
                break;
            }
        }
        if (ns.member == 0) return false;
    }
    const std::optional<std::string> table = system_.MountTable(ns.member);
    if (!table) return false;
    if (*table == ns.table) return true;
    bool retry = false;
    MarkTable(ns.member, *table, nullptr, &retry);
    ns.table = retry ? std::string() : *table;
    return true;
}

int MountWatch::MarkTable(pid_t member, std::string_view text, std::string* error, bool* retry) {
    const std::vector<MountEntry> table = ParseMountInfo(text);
    // A type the kernel learnt since (a module loaded) is looked up again.
    for (const MountEntry& mount : table) {
        if (!types_.Knows(mount.type) && !IsFuse(mount.type)) {
            types_.Read(system_.FileSystemTable());
            break;
        }
    }
    std::unordered_map<uint32_t, size_t> byId;
    std::unordered_map<std::string, size_t> topAt;  // a later mount covers an earlier one
    for (size_t i = 0; i < table.size(); ++i) {
        byId[table[i].id] = i;
        topAt[table[i].point] = i;
    }
    // Reachable: on top at its point, below a reachable parent (the table's root has none
    // in it; a mount stacked on another at the same point has that one for parent, and the
    // one beneath the stack decides). Walkable: every mount on the way to it may be crossed
    // without waiting.
    std::vector<int> reachable(table.size(), -1), walkable(table.size(), -1);
    std::function<void(size_t)> settle = [&](size_t i) {
        if (reachable[i] >= 0) return;
        reachable[i] = 0;  // a cycle stays unreachable
        walkable[i] = 0;
        if (topAt[table[i].point] != i) return;
        // Beneath the stack at this point.
        auto parent = byId.find(table[i].parent);
        for (int hops = 0; parent != byId.end() && table[parent->second].point == table[i].point; ++hops) {
            if (hops > int(table.size())) return;
            parent = byId.find(table[parent->second].parent);
        }
        if (parent == byId.end() || parent->second == i) {
            reachable[i] = 1;
            walkable[i] = 1;
            return;
        }
        settle(parent->second);
        reachable[i] = reachable[parent->second];
        walkable[i] = walkable[parent->second] && FileSystemTypes::Walkable(table[parent->second].type);
    };
    for (size_t i = 0; i < table.size(); ++i) settle(i);
    // The reachable mount a path lies on (the deepest whose point holds it).
    const auto mountOf = [&](std::string_view path) -> std::optional<size_t> {
        std::optional<size_t> found;
        for (size_t i = 0; i < table.size(); ++i) {
            if (reachable[i] != 1 || !UnderFolder(path, table[i].point)) continue;
            if (!found || table[i].point.size() >= table[*found].point.size()) found = i;
        }
        return found;
    };
    // The file systems the folders lie on are those of the daemon's own namespace: in
    // another, a folder may well lie on the machine's root.
    std::set<size_t> folderMounts;
    for (const std::string& folder : folders_) {
        if (auto on = mountOf(folder); on && member == self_) folderMounts.insert(*on);
    }

    int failure = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        const MountEntry& mount = table[i];
        if (reachable[i] != 1 || walkable[i] != 1) continue;
        const bool folderMount = folderMounts.count(i) != 0;
        bool inScope = folderMount;
        for (const std::string& folder : folders_) inScope = inScope || UnderFolder(mount.point, folder);
        if (!inScope) continue;
        const FileSystemTypes::Kind kind = types_.KindOf(mount.type);
        // A named folder's own file system is watched whatever its type.
        if (kind == FileSystemTypes::Kind::NotWatched && !(named_ && folderMount)) continue;
        MountToMark order{member, mount.id, mount.point, Group::Main};
        if (kind == FileSystemTypes::Kind::Overlay) {
            // Reading an overlay's events opens the files beneath it: an overlay that lies
            // on another overlay (or cannot be told) is left to the marks beneath it.
            const std::vector<std::string> layers = OverlayLayers(mount.superOptions);
            bool beneath = layers.empty();
            for (const std::string& layer : layers) {
                const std::optional<size_t> on = mountOf(layer);
                if (beneath || layer.find("/..") != std::string::npos || !on || walkable[*on] != 1 ||
                    !FileSystemTypes::Walkable(table[*on].type) ||
                    types_.KindOf(table[*on].type) == FileSystemTypes::Kind::Overlay ||
                    system_.OnOverlay(member, layer).value_or(true)) {
                    beneath = true;
                }
            }
            if (beneath) {
                if (logOnce_) logOnce_("the overlay " + mount.point + " is seen through the file systems beneath it only");
                continue;
            }
            order.group = Group::Overlay;
        }
        std::string note;
        const int rc = system_.Mark(order, &note);
        if (!note.empty() && logOnce_)
            logOnce_("the file system of " + mount.point + " " + note + ": only opens through this mount are seen");
        if (rc == 0) continue;
        if (error != nullptr && named_ && folderMount) {
            *error = "cannot watch " + mount.point + ": " + std::strerror(rc);
            if (failure == 0) failure = rc;
            continue;
        }
        // The walk met a change under way (a mount gone or moved, a folder swapped for a
        // link): the next look tries again.
        if (rc == ENOENT || rc == ESTALE || rc == ELOOP || rc == EXDEV || rc == ENOTDIR) {
            *retry = true;
        } else if (logOnce_) {
            logOnce_("cannot watch " + mount.point + ": " + std::strerror(rc));
        }
    }
    return failure;
}

}  // namespace fsfilter
