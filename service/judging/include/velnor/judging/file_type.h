// File-type detection by magic bytes at fixed offsets of a file's header: the engine's table
// of 88 rows (umbrane/file_type_magic.h), which decides here which files may go to the cloud
// hash check (file_tests.h). The first matching entry, in table order, gives the type.
//
// Threading: a table is immutable after construction (Add is for building it); Standard()
// is built once and may be shared by every thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Velnor::Protection {

struct FileTypeEntry {
    int64_t offset = 0;          // where the magic lies in the file
    std::vector<uint8_t> magic;  // empty when its text did not convert
    std::string name;
    int32_t typeId = 0;
};

struct FileTypeMatch {
    int32_t typeId = 0;  // 0: no entry matched
    std::string name;
};

class FileTypeTable {
  public:
    // The 88 rows of the engine's table, in order; the window is [0, 520).
    FileTypeTable();
    // The shared standard table.
    static const FileTypeTable& Standard();

    // Appends an entry whose magic is given as hexadecimal text (pairs of digits, either
    // case); a text that is not all hexadecimal pairs gives an empty magic, which never
    // matches. Widens the window to cover the entry.
    void Add(int64_t offset, std::string_view magicHex, std::string name, int32_t typeId);

    // The first entry whose magic lies inside header and equals its bytes; header holds
    // the bytes from WindowStart() on.
    FileTypeMatch Match(std::span<const uint8_t> header) const;

    // The header window of a file, read from the native path (zeros past its end) and
    // matched; type 0 when it cannot be opened as a regular file or read.
    FileTypeMatch MatchFile(const std::string& nativePath) const;
    // The same for the file open as fd, read with pread (never opened again); type 0 when it
    // cannot be read.
    FileTypeMatch MatchOpenFile(int fd) const;

    int64_t WindowStart() const { return windowStart_; }
    int64_t WindowEnd() const { return windowEnd_; }
    const std::vector<FileTypeEntry>& Entries() const { return entries_; }

  private:
    std::vector<FileTypeEntry> entries_;
    int64_t windowStart_ = 0;
    int64_t windowEnd_ = 0;
};

}  // namespace Velnor::Protection
