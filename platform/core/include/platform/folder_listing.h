// The entries of a folder the caller opened, read straight from its descriptor with
// getdents64 into a buffer the listing owns. Where opendir or fdopendir would ask the
// descriptor again (a status call, two fcntl calls) before the first entry, a listing
// costs only the reads of its entries: a walk over a tree of small folders pays that for
// every folder. "." and ".." are left out. One listing is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

class FolderListing {
  public:
    struct Entry {
        // Valid until the next call of Next; a NUL follows it, so name.data() can be
        // handed to a call that takes a C string (openat, fstatat).
        std::string_view name;
        unsigned char type;  // DT_* as the file system gave it (DT_UNKNOWN: ask it)
    };

    // Lists the folder open as fd (opened for reading, O_DIRECTORY), which the listing
    // owns from here on and closes when it goes.
    explicit FolderListing(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    FolderListing(FolderListing&&) noexcept = default;
    FolderListing& operator=(FolderListing&&) noexcept = default;

    // The next entry; false at the end or on a read error (errno then tells which).
    bool Next(Entry& entry);
    // The folder's descriptor, for calls relative to it (openat, fstatat).
    int Descriptor() const noexcept { return fd_.Get(); }

  private:
    UniqueFd fd_;
    std::unique_ptr<char[]> buffer_;  // made at the first read
    size_t filled_ = 0;
    size_t offset_ = 0;
    bool ended_ = false;
};

}  // namespace platform
