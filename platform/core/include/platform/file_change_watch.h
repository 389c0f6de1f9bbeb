// Tells of changes to a few named files of one folder as the kernel reports them
// (inotify), on a thread of its own, so that a value read from them can be kept until
// they change instead of being checked at each use.
//
// A change is any write to one of the files, its making, removal or renaming (over it or
// away), and anything that may hide one: a lost event queue. Once the folder itself is
// removed or moved nothing more can be told: the watch stops, Watching() turns false and
// one last change is told, so that no kept value outlives what it was read from.
//
// Threads: the callback runs on the watch thread, one call at a time, and must not wait
// for the watch's owner; Watching() from any thread; the destructor ends the thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class FileChangeWatch {
public:
    using Changed = std::function<void()>;

    // Watching() tells whether the kernel took the watch.
    FileChangeWatch(const std::string& folder, std::vector<std::string> names, Changed changed);
    ~FileChangeWatch();
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;

    // True while every change is told; false when the watch could not be set or has ended.
    bool Watching() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace platform
