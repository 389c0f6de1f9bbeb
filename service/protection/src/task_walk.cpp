#include "task_walk.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "platform/text.h"

namespace Velnor::Protection {

namespace {

// The kernel's own names of unlinked program images are links that must be followed.
bool KernelImageLink(const std::string& path) {
    return path.starts_with("/proc/") && path.find("/map_files/") != std::string::npos;
}

std::string AsFolder(const std::string& path) { return path.ends_with('/') ? path : path + "/"; }

}  // namespace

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
        Tree(platform::ToUtf8(root), true, true);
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
    sink_.AddTotal(static_cast<int64_t>(paths.size()));
    if (!sink_.GoOn()) return;
    for (const auto& [path, listedType] : paths) {
        if (!sink_.GoOn()) break;
        // A file the listing named is not asked again: its open (which follows no link) and
        // the status of that descriptor tell the rest.
        unsigned char type = listedType;
        if (type == DT_UNKNOWN) type = files_.TypeOf(AT_FDCWD, path.c_str()).value_or(DT_UNKNOWN);
        if (type == DT_DIR) {
            Tree(path, false, false);
        } else if (type != DT_REG && type != DT_UNKNOWN && !(images && KernelImageLink(path))) {
            // A link, pipe, socket or device: skipped unopened.
            sink_.Skipped(path, false);
        } else {
            Named(path, images && KernelImageLink(path));
        }
        sink_.Advance(1);
    }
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

void TaskWalk::Tree(const std::string& root, bool stayOnDevice, bool countKb) {
    // Each level's listing reads the descriptor its folder was opened and checked with.
    struct Level {
        std::unique_ptr<FolderEntries> entries;
        std::string path;
    };
    if (sink_.ProductFolder(AT_FDCWD, root.c_str(), root)) return;
    platform::UniqueFd top = files_.OpenFolder(AT_FDCWD, root.c_str());
    const std::optional<dev_t> device = top ? files_.DeviceOf(top.Get()) : std::nullopt;
    if (!device) {
        sink_.Skipped(root, true);
        return;
    }
    std::vector<Level> stack;
    stack.push_back({files_.List(std::move(top)), AsFolder(root)});
    std::string_view entry;
    unsigned char listedType = DT_UNKNOWN;
    while (!stack.empty()) {
        if (!sink_.GoOn()) return;
        Level& level = stack.back();
        if (!level.entries->Next(entry, listedType)) {
            stack.pop_back();
            continue;
        }
        // The name ends with a NUL in the listing's buffer, as the kernel wrote it.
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
            const std::optional<dev_t> childDevice = child ? files_.DeviceOf(child.Get()) : std::nullopt;
            if (!childDevice) {
                sink_.Skipped(path, true);
                continue;
            }
            // Other file systems mounted inside a volume are volumes of their own.
            if (stayOnDevice && *childDevice != *device) continue;
            stack.push_back({files_.List(std::move(child)), path + "/"});
            continue;
        }
        // Links are not followed; FIFOs, sockets and devices are no files to scan.
        if (*type != DT_REG) continue;
        platform::UniqueFd file = files_.OpenFile(folder, name, false);
        if (!file) {
            sink_.Skipped(path, errno != ELOOP);
            continue;
        }
        sink_.File(std::move(file), path, countKb);
    }
}

}  // namespace Velnor::Protection
