#include "mount_tree.h"

#include <algorithm>

#include "fsprotocol/folders.h"

namespace fsfilter {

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
        const std::string option = platform::UnescapeMountField(superOptions.substr(start, end - start));
        for (std::string_view key : {"lowerdir=", "lowerdir+=", "upperdir=", "datadir+="}) {
            if (option.rfind(key, 0) == 0) split(std::string_view(option).substr(key.size()));
        }
        start = end + 1;
    }
    return layers;
}

// ---- The tree ------------------------------------------------------------------------------

void MountTree::Put(MountEntry entry) {
    const uint64_t id = entry.id;
    if (auto old = mounts_.find(id); old != mounts_.end()) Unindex(old->second.entry);
    byPoint_[entry.point].push_back(id);
    attached_[Position{entry.parent, entry.point}].push_back(id);
    children_[entry.parent].push_back(id);
    mounts_[id] = Node{std::move(entry), State::New};
}

bool MountTree::Remove(uint64_t id) {
    auto it = mounts_.find(id);
    if (it == mounts_.end()) return false;
    Unindex(it->second.entry);
    mounts_.erase(it);
    return true;
}

void MountTree::Unindex(const MountEntry& entry) {
    const auto drop = [&](std::vector<uint64_t>& ids) { ids.erase(std::remove(ids.begin(), ids.end(), entry.id), ids.end()); };
    if (auto at = byPoint_.find(entry.point); at != byPoint_.end()) {
        drop(at->second);
        if (at->second.empty()) byPoint_.erase(at);
    }
    if (auto at = attached_.find(Position{entry.parent, entry.point}); at != attached_.end()) {
        drop(at->second);
        if (at->second.empty()) attached_.erase(at);
    }
    if (auto of = children_.find(entry.parent); of != children_.end()) {
        drop(of->second);
        if (of->second.empty()) children_.erase(of);
    }
}

const MountEntry* MountTree::Find(uint64_t id) const {
    auto it = mounts_.find(id);
    return it == mounts_.end() ? nullptr : &it->second.entry;
}

MountTree::State MountTree::StateOf(uint64_t id) const {
    auto it = mounts_.find(id);
    return it == mounts_.end() ? State::New : it->second.state;
}

void MountTree::SetState(uint64_t id, State state) {
    if (auto it = mounts_.find(id); it != mounts_.end()) it->second.state = state;
}

std::vector<uint64_t> MountTree::Ids() const {
    std::vector<uint64_t> ids;
    ids.reserve(mounts_.size());
    for (const auto& [id, node] : mounts_) ids.push_back(id);
    return ids;
}

std::vector<uint64_t> MountTree::AtOrBelow(std::string_view point) const {
    std::vector<uint64_t> ids;
    // Every name below `point` begins with it: the run of the ordered index that does.
    for (auto it = byPoint_.lower_bound(point); it != byPoint_.end() && it->first.starts_with(point); ++it) {
        if (fsprotocol::UnderFolder(it->first, point))
            ids.insert(ids.end(), it->second.begin(), it->second.end());
    }
    return ids;
}

std::vector<uint64_t> MountTree::Carried(uint64_t id) const {
    std::vector<uint64_t> out;
    std::vector<uint64_t> next{id};
    // A tree from the kernel has no cycle; one made of stale lines might: each mount once.
    std::unordered_map<uint64_t, bool> seen{{id, true}};
    while (!next.empty()) {
        const uint64_t at = next.back();
        next.pop_back();
        auto of = children_.find(at);
        if (of == children_.end()) continue;
        for (uint64_t child : of->second) {
            if (!seen.emplace(child, true).second) continue;
            out.push_back(child);
            next.push_back(child);
        }
    }
    return out;
}

uint64_t MountTree::ChildAt(uint64_t parent, const std::string& point) const {
    auto at = attached_.find(Position{parent, point});
    if (at == attached_.end()) return 0;
    uint64_t found = 0;
    for (uint64_t id : at->second) {
        if (id != parent) found = std::max(found, id);
    }
    return found;
}

uint64_t MountTree::Top(uint64_t id, size_t* hops) const {
    const std::string& point = mounts_.at(id).entry.point;
    for (size_t height = 0; height <= mounts_.size(); ++height) {
        ++*hops;
        const uint64_t above = ChildAt(id, point);
        if (above == 0) return id;
        id = above;
    }
    return id;
}

uint64_t MountTree::Root(size_t* hops) const {
    // The mount at "/" attached to none of the tree (the namespace's own root is not in it).
    auto at = byPoint_.find(std::string_view("/"));
    if (at == byPoint_.end()) return 0;
    uint64_t root = 0;
    for (uint64_t id : at->second) {
        const uint64_t parent = mounts_.at(id).entry.parent;
        if (parent == id || mounts_.count(parent) == 0) root = std::max(root, id);
    }
    return root == 0 ? 0 : Top(root, hops);
}

MountTree::Walk MountTree::WalkTo(std::string_view path) const {
    Walk walk;
    walk.on = Root(&walk.hops);
    if (walk.on == 0) return walk;
    std::string prefix;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            prefix.append("/").append(path.substr(start, end - start));
            ++walk.hops;
            if (const uint64_t child = ChildAt(walk.on, prefix); child != 0) {
                walk.crossed.push_back(walk.on);
                walk.on = Top(child, &walk.hops);
            }
        }
        start = end + 1;
    }
    return walk;
}

}  // namespace fsfilter
