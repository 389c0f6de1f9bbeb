#include "task_walk.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/text.h"

namespace Velnor::Scans {

namespace {

// The kernel's own names of unlinked program images are links that must be followed.
bool KernelImageLink(const std::string& path) {
    return path.starts_with("/proc/") && path.find("/map_files/") != std::string::npos;
}

std::string AsFolder(const std::string& path) { return path.ends_with('/') ? path : path + "/"; }

// How far into `size` the first `index` of `count` equal parts reach.
int64_t PartOf(int64_t size, size_t index, size_t count) {
    return static_cast<int64_t>(static_cast<__int128>(size) * static_cast<__int128>(index) /
                                static_cast<__int128>(count));
}

}  // namespace

TaskWalk::Share TaskWalk::Share::Of(size_t index, size_t count) const {
    if (count == 0 || index >= count) return {End(), 0};
    const int64_t from = start + PartOf(size, index, count);
    return {from, start + PartOf(size, index + 1, count) - from};
}

void TaskWalk::AdvanceTo(int64_t mark) {
    if (mark <= reached_) return;
    sink_.Advance(mark - reached_);
    reached_ = mark;
}

void TaskWalk::Custom(const std::vector<std::u16string>& paths) { List(Expand(paths), false); }

void TaskWalk::Images(const std::vector<std::u16string>& images) {
    std::vector<Listed> listed;
    listed.reserve(images.size());
    for (const std::u16string& image : images) listed.push_back({platform::ToUtf8(image), DT_UNKNOWN});
    List(listed, true);
}

void TaskWalk::Volumes(const std::vector<std::u16string>& roots) {
    int64_t total = 0;
    for (const std::u16string& root : roots) total += files_.UsedKb(platform::ToUtf8(root)).value_or(0);
    sink_.AddTotal(total);
    if (!sink_.GoOn()) return;
    for (const std::u16string& root : roots) {
        if (!sink_.GoOn()) break;
        Tree(platform::ToUtf8(root), true, std::nullopt);
    }
}

std::vector<TaskWalk::Listed> TaskWalk::Expand(const std::vector<std::u16string>& paths) {
    std::vector<Listed> listed;
    for (const std::u16string& named : paths) {
        const std::string path = platform::ToUtf8(named);
        if (files_.TypeOf(AT_FDCWD, path.c_str()) != DT_DIR) {
            listed.push_back({path, DT_UNKNOWN});
            continue;
        }
        if (sink_.ProductFolder(AT_FDCWD, path.c_str(), path)) {
            sink_.LeftOut(path);
            continue;
        }
        platform::UniqueFd folder = files_.OpenFolder(AT_FDCWD, path.c_str());
        if (!folder) {
            sink_.Skipped(path, true);
            continue;
        }
        const std::string prefix = AsFolder(path);
        std::unique_ptr<FolderEntries> entries = files_.List(std::move(folder));
        std::string_view name;
        unsigned char type = DT_UNKNOWN;
        while (entries->Next(name, type)) listed.push_back({prefix + std::string(name), type});
    }
    return listed;
}

void TaskWalk::List(const std::vector<Listed>& paths, bool images) {
    const Share whole{0, paths.empty() ? 0 : kListWhole};
    reached_ = 0;
    sink_.AddTotal(whole.size);
    if (!sink_.GoOn()) return;
    for (size_t index = 0; index < paths.size(); ++index) {
        if (!sink_.GoOn()) break;
        const auto& [path, listedType] = paths[index];
        const Share own = whole.Of(index, paths.size());
        // A file the listing named is not asked again: its open (which follows no link) and
        // the status of that descriptor tell the rest.
        unsigned char type = listedType;
        if (type == DT_UNKNOWN) type = files_.TypeOf(AT_FDCWD, path.c_str()).value_or(DT_UNKNOWN);
        if (type == DT_DIR) {
            Tree(path, false, own);
        } else if (type != DT_REG && type != DT_UNKNOWN && !(images && KernelImageLink(path))) {
            // A link, pipe, socket or device: skipped unopened.
            sink_.Skipped(path, false);
        } else if (!images && InProductFolder(path)) {
            AdvanceTo(own.End());
            sink_.LeftOut(path);
        } else {
            // A file's share is walked as it is handed over: its result tells the part walked
            // with it, and the last one the whole.
            AdvanceTo(own.End());
            Named(path, images && KernelImageLink(path));
        }
        AdvanceTo(own.End());
    }
}

bool TaskWalk::InProductFolder(const std::string& file) {
    const size_t slash = file.find_last_of('/');
    if (slash == std::string::npos) return false;
    const std::string folder = slash == 0 ? "/" : file.substr(0, slash);
    return sink_.ProductFolder(AT_FDCWD, folder.c_str(), folder);
}

void TaskWalk::Named(const std::string& path, bool followLink) {
    platform::UniqueFd file = files_.OpenFile(AT_FDCWD, path.c_str(), followLink);
    if (!file) {
        // A link (which no open follows) is passed by; anything else is a failure.
        sink_.Skipped(path, errno != ELOOP);
        return;
    }
    sink_.File(std::move(file), path, false);
}

void TaskWalk::Tree(const std::string& root, bool stayOnMount, std::optional<Share> share) {
    // Each level's listing reads the descriptor its folder was opened and checked with. A
    // custom scan's level reads its listing whole first, for its entries to share its part.
    struct Level {
        std::unique_ptr<FolderEntries> entries;
        std::string path;
        std::optional<Share> share;
        std::vector<std::pair<std::string, unsigned char>> ahead;
        size_t next = 0;

        Level(std::unique_ptr<FolderEntries> listing, std::string folder, std::optional<Share> part)
            : entries(std::move(listing)), path(std::move(folder)), share(part) {
            if (!share) return;
            std::string_view name;
            unsigned char type = DT_UNKNOWN;
            while (entries->Next(name, type)) ahead.emplace_back(std::string(name), type);
        }
        // The next entry, and the share it owns when the level has one.
        bool Next(std::string_view& name, unsigned char& type, std::optional<Share>& own) {
            if (!share) return entries->Next(name, type);
            if (next == ahead.size()) return false;
            name = ahead[next].first;
            type = ahead[next].second;
            own = share->Of(next++, ahead.size());
            return true;
        }
    };
    if (sink_.ProductFolder(AT_FDCWD, root.c_str(), root)) return;
    // Only a walk that stays on its mount asks each folder's: a custom scan goes into
    // whatever is mounted below what it names, and a folder's open tells the rest.
    const auto mountOf = [&](const platform::UniqueFd& folder) -> std::optional<uint64_t> {
        if (!folder) return std::nullopt;
        return stayOnMount ? files_.MountOf(folder.Get()) : uint64_t{0};
    };
    platform::UniqueFd top = files_.OpenFolder(AT_FDCWD, root.c_str());
    const std::optional<uint64_t> mount = mountOf(top);
    if (!mount) {
        sink_.Skipped(root, true);
        return;
    }
    std::vector<Level> stack;
    stack.emplace_back(files_.List(std::move(top)), AsFolder(root), share);
    std::string_view entry;
    unsigned char listedType = DT_UNKNOWN;
    std::optional<Share> own;
    while (!stack.empty()) {
        if (!sink_.GoOn()) return;
        Level& level = stack.back();
        if (!level.Next(entry, listedType, own)) {
            if (level.share) AdvanceTo(level.share->End());
            stack.pop_back();
            continue;
        }
        // What the entries before this one walked is done.
        if (own) AdvanceTo(own->start);
        // The name ends with a NUL in the listing's buffer, as the kernel wrote it, or in its
        // copy read ahead.
        const char* name = entry.data();
        const int folder = level.entries->Descriptor();
        std::optional<unsigned char> type = listedType;
        if (listedType == DT_UNKNOWN) type = files_.TypeOf(folder, name);
        std::string path = level.path + std::string(entry);
        if (!type) {
            sink_.Skipped(path, true);
            continue;
        }
        if (*type == DT_DIR) {
            if (sink_.ProductFolder(folder, name, path)) continue;
            platform::UniqueFd child = files_.OpenFolder(folder, name);
            const std::optional<uint64_t> childMount = mountOf(child);
            if (!childMount) {
                sink_.Skipped(path, true);
                continue;
            }
            // Other file systems mounted inside a volume are volumes of their own.
            if (stayOnMount && *childMount != *mount) continue;
            stack.emplace_back(files_.List(std::move(child)), path + "/", own);
            continue;
        }
        // Links are not followed; FIFOs, sockets and devices are no files to scan.
        if (*type != DT_REG) continue;
        platform::UniqueFd file = files_.OpenFile(folder, name, false);
        if (!file) {
            sink_.Skipped(path, errno != ELOOP);
            continue;
        }
        if (own) AdvanceTo(own->End());
        sink_.File(std::move(file), path, !share);
    }
}

}  // namespace Velnor::Scans
