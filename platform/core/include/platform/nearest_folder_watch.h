// Watches a folder that may not exist yet: the folder itself, or else the nearest folder
// above it that does, moved down (by Rewatch) as the folders below come and up as they go.
// The owner polls Descriptor() and, once it is readable, calls Changed() and then Rewatch().
//
// Threads: one owner at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

class NearestFolderWatch {
public:
    // `events`: the inotify events to be told of (IN_CREATE, ...). No watch is set before
    // the first Rewatch.
    NearestFolderWatch(std::string folder, uint32_t events);

    // Moves the watch to the nearest folder that exists until that stays put: a folder made
    // below it meanwhile is then either seen here or told by an event. False when no watch
    // is set (no inotify descriptor or watch left, no right to read the folder): the owner
    // then looks again after a pause of its own.
    bool Rewatch();
    // Reads every event queued; true when one was of the folder watched now. Its removal
    // leaves no watch until the next Rewatch.
    bool Changed();
    // To poll for POLLIN; -1 without an inotify descriptor.
    int Descriptor() const { return inotify_.Get(); }
    bool Watching() const { return watch_ >= 0; }

private:
    std::string Nearest() const;

    const std::string folder_;
    const uint32_t events_;
    UniqueFd inotify_;
    std::string watched_;  // the folder the watch is on: folder_ or one above it
    int watch_ = -1;
};

}  // namespace platform
