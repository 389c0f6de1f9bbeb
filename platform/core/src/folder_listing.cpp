#include "platform/folder_listing.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform {

namespace {

// As much as readdir asks for at a time: a folder of a few hundred entries in one read.
constexpr size_t kBufferSize = 32 << 10;

}  // namespace

bool FolderListing::Next(Entry& entry) {
    for (;;) {
        if (offset_ >= filled_) {
            if (ended_ || !fd_) return false;
            if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
            ssize_t n;
            do {
                n = ::getdents64(fd_.Get(), buffer_.get(), kBufferSize);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                ended_ = true;
                return false;
            }
            filled_ = static_cast<size_t>(n);
            offset_ = 0;
        }
        // The kernel aligns each record, but the buffer holds them as bytes: the fields
        // are copied out rather than read through a cast pointer.
        const char* record = buffer_.get() + offset_;
        unsigned short length = 0;
        std::memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
        if (length == 0) {  // a record the kernel never writes; the listing cannot go on
            ended_ = true;
            errno = EIO;
            return false;
        }
        offset_ += length;
        const char* name = record + offsetof(struct dirent64, d_name);
        const std::string_view text(name, ::strnlen(name, length - offsetof(struct dirent64, d_name)));
        if (text == "." || text == "..") continue;
        entry.name = text;
        entry.type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
        return true;
    }
}

}  // namespace platform
