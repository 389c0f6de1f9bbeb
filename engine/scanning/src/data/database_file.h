// Read-only access to one database file by positional reads, so that any number of
// threads read it at once without sharing a file position. The size is taken once at
// open; every range is checked against it before it is read, and a file that shrinks
// afterwards gives failed reads, never bytes that are not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace Umbrane::Data::detail {

class DatabaseFile {
  public:
    static constexpr size_t kDigestBlock = 65536;

    // Takes over fd; false when it is not a readable regular file.
    bool Attach(platform::UniqueFd fd);
    static platform::UniqueFd OpenPath(const std::string& path);

    uint64_t Size() const { return size_; }
    bool Contains(uint64_t offset, uint64_t count) const {
        return offset <= size_ && count <= size_ - offset;
    }
    // Reads exactly count bytes at offset into dest; false on a range outside the file or
    // a short read.
    bool Read(uint64_t offset, size_t count, uint8_t* dest) const;
    bool Read(uint64_t offset, size_t count, std::vector<uint8_t>& dest) const {
        if (!Contains(offset, count)) return false;  // before sizing the buffer by count
        dest.resize(count);
        return Read(offset, count, dest.data());
    }

  private:
    platform::UniqueFd fd_;
    uint64_t size_ = 0;
};

}  // namespace Umbrane::Data::detail
