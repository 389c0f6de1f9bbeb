// The user's exclusion list (table WhiteList, rows not marked removed) held in memory for
// every scan: the on-demand worker asks it before each file and about each detection,
// real-time protection at each open it judges and before it judges a process image.
// Nothing on those paths reads the database: whoever changes the table calls Load (or
// Replace) afterwards, and the next question sees the change.
//
// Two tests, as the rows say:
// - by path: a row whose name ends with "/" (a folder) excludes every path that begins
//   with that name; any other row excludes exactly its path. Both compare character by
//   character, letter case included.
// - by content: a row excludes a detection whose engine MD5 text equals the row's (same
//   case) and whose size in bytes equals the row's; size 0 never matches.
// A row with an empty name takes no part in the path test, one with an empty MD5 text none
// in the content test.
//
// Threads: any number of readers at once on any thread (scan threads, the file filter's
// workers), rare writers. The rows in force are an immutable snapshot behind a shared
// pointer: a reader copies the pointer (a lock held for that copy only) and matches with no
// lock held; a writer builds the next snapshot aside and swaps the pointer in, never
// waiting for a reader to finish matching. Writers are serialised among themselves, so the
// snapshot last published is always the one read from the table last.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class ServiceDatabase;

namespace Velnor::Protection {

// One row of the exclusion list.
struct ExclusionRow {
    std::u16string fileName;  // a file path, or a folder path ending with "/"
    int64_t size = 0;         // bytes, for the content test
    std::u16string md5;       // MD5 text, for the content test
};

class ExclusionList {
  public:
    using Rows = std::vector<ExclusionRow>;

    ExclusionList();
    ExclusionList(const ExclusionList&) = delete;
    ExclusionList& operator=(const ExclusionList&) = delete;

    // The rows in force now (never null); they do not change while the caller holds them.
    std::shared_ptr<const Rows> Snapshot() const;

    // The path test and the content test of the rows in force (see above).
    bool ExcludesPath(std::u16string_view path) const;
    bool ExcludesContent(std::u16string_view md5, int64_t size) const;

    // Puts these rows in force.
    void Replace(Rows rows);
    // Reads the stored exclusions and puts them in force. A database error is thrown; the
    // rows in force then stay as they were.
    void Load(ServiceDatabase& database);

  private:
    void Publish(std::shared_ptr<const Rows> rows);

    mutable std::mutex current_;  // guards rows_ (the pointer) for a copy or a swap
    std::shared_ptr<const Rows> rows_;
    std::mutex writing_;           // one writer at a time
};

}  // namespace Velnor::Protection
