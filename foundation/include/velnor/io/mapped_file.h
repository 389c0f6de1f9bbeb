// A read-only view of a whole file mapped into memory, for code that reads content through
// a pointer (scanned files, signature databases).
//
// The platform lets another process shrink a file while it is mapped; touching a page past
// the new end would raise SIGBUS and end the process. A MappedFile guards its range: a
// process-wide SIGBUS handler (installed with the first mapping, chaining to any earlier
// handler for faults elsewhere) puts a page of zeros where the file went, and the view
// records that it was truncated. Readers therefore see zeros instead of crashing, and
// check Truncated() when they need to know the content stayed whole.
//
// When no guard slot is free the file is read into memory instead of mapped. One object
// may be read from any number of threads; it must outlive its readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace Velnor::IO {

class MappedFile {
  public:
    // The whole file at path (a native path); nullptr when it cannot be opened, is not a
    // regular file or cannot be mapped or read.
    static std::unique_ptr<MappedFile> Open(std::u16string_view path);
    // The whole file behind an open descriptor (borrowed; the view does not need it
    // afterwards); nullptr on failure.
    static std::unique_ptr<MappedFile> FromDescriptor(int fd);

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    // The bytes, or null for an empty file; valid for the object's life.
    const uint8_t* Data() const noexcept { return data_; }
    // The size when the view was made; the view never grows or shrinks.
    uint64_t Size() const noexcept { return size_; }
    // True once a read touched a page the file no longer has (it read as zeros).
    bool Truncated() const noexcept;

  private:
    MappedFile() = default;

    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    int slot_ = -1;              // guard slot of a mapping, -1 for a copy in memory
    std::vector<uint8_t> copy_;  // the bytes when they were read rather than mapped
    bool copyShort_ = false;     // the copy ended early: the file shrank while read
};

}  // namespace Velnor::IO
