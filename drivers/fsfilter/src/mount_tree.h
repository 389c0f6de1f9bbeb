// One mount namespace's mounts as the mount watch last learnt them, kept up to date one
// change at a time, and what a walk of a path from the namespace's root meets: the mounts
// it crosses and the one it ends on. The walk follows the kernel's own rule: at each
// component, the mount attached there to the mount the walk is on, and then the topmost of
// those stacked at the same point. So a mount hidden under another (covered at its own
// point, or below a point that a later mount covers) is one no walk reaches.
//
// Mount ids are the kernel's unique 64-bit ones (statmount) or, where the kernel has none,
// those of the mount table (/proc/PID/mountinfo); one tree holds one kind. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mount_table.h"

namespace fsfilter {

// The mounts as the mount table (platform/mount_table.h) and statmount describe them. A tree
// is filled from one of the two: statmount's entries carry no device and no root.
using platform::MountEntry;

// The layer folders of an overlay's super options (lowerdir, upperdir, the "+=" forms,
// datadir), unescaped; empty when none can be read.
std::vector<std::string> OverlayLayers(std::string_view superOptions);

class MountTree {
  public:
    // What the watch made of a mount: marked; passed over (out of scope, or of a type not
    // watched); out of a walk's reach (hidden, or beyond a mount a walk may not cross);
    // failed.
    enum class State : uint8_t { New, Marked, Passed, Hidden, Failed };

    // Adds a mount, or replaces the one with its id (its state goes back to New).
    void Put(MountEntry entry);
    // Removes a mount; false when it was not there.
    bool Remove(uint64_t id);
    const MountEntry* Find(uint64_t id) const;
    State StateOf(uint64_t id) const;
    void SetState(uint64_t id, State state);
    size_t Size() const { return mounts_.size(); }
    bool Empty() const { return mounts_.empty(); }
    std::vector<uint64_t> Ids() const;

    // The mounts at `point` or below it, and those a mount carries (attached to it, and to
    // those, and so on).
    std::vector<uint64_t> AtOrBelow(std::string_view point) const;
    std::vector<uint64_t> Carried(uint64_t id) const;

    struct Walk {
        std::vector<uint64_t> crossed;  // the mounts walked through, root first
        uint64_t on = 0;                // where the walk ends (0: the tree has no root)
        size_t hops = 0;                // lookups it took: a stack of mounts costs its height
    };
    // The walk of `path` (absolute, in the namespace) from the namespace's root.
    Walk WalkTo(std::string_view path) const;

  private:
    struct Node {
        MountEntry entry;
        State state = State::New;
    };
    // Where a mount is attached: to which mount, at which point.
    struct Position {
        uint64_t parent = 0;
        std::string point;
        bool operator==(const Position&) const = default;
    };
    struct PositionHash {
        size_t operator()(const Position& p) const {
            return std::hash<std::string>()(p.point) ^ std::hash<uint64_t>()(p.parent) * 0x9E3779B97F4A7C15ull;
        }
    };
    // The mount attached to `parent` at `point` (the latest one), 0 when none.
    uint64_t ChildAt(uint64_t parent, const std::string& point) const;
    // The topmost of the mounts stacked on `id` at its own point; *hops counts the steps.
    uint64_t Top(uint64_t id, size_t* hops) const;
    uint64_t Root(size_t* hops) const;
    void Unindex(const MountEntry& entry);

    std::unordered_map<uint64_t, Node> mounts_;
    std::map<std::string, std::vector<uint64_t>, std::less<>> byPoint_;
    std::unordered_map<Position, std::vector<uint64_t>, PositionHash> attached_;
    std::unordered_map<uint64_t, std::vector<uint64_t>> children_;
};

}  // namespace fsfilter
