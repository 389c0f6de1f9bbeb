// The user's exclusion list (table WhiteList, rows not marked removed) held in memory for
// every scan: the on-demand worker asks it before each file and about each detection,
// real-time protection at each open it judges and before it judges a process image.
// Nothing on those paths reads the database: whoever changes the table calls Load (or
// Replace) afterwards, and the next question sees the change.
//
// Two kinds of rows, and what each excludes:
// - an administrator's row (ExclusionKind::Path): its path whatever the path holds, a row
//   whose name ends with "/" (a folder) every path that begins with that name, any other
//   row exactly its path (character by character, letter case included); a file row that
//   carries an MD5 (the service takes it when the row is added) also excludes a detection
//   of that content (engine MD5 text and size in bytes, size 0 never) wherever it lies.
// - a restore's row (ExclusionKind::RestoredFile): that path holding that content, size and
//   MD5 both, and nothing else: other content later written there is judged, and so is a
//   copy of the restored content anywhere else.
// A row with an empty name takes no part in the path tests, one with an empty MD5 text none
// in the content tests. A path names a file here only where the caller checked that the
// name reaches the file in the service's own mount namespace (platform/file_identity.h):
// these tests compare texts.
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

namespace Velnor::Database {
class ServiceDatabase;
}

namespace Velnor::Judging {

// What a row excludes (the column Kind of table WhiteList).
enum class ExclusionKind : int32_t {
    Path = 0,          // an administrator's file or folder: whatever the path holds
    RestoredFile = 1,  // a restore's: this path holding this content only
};

// One row of the exclusion list.
struct ExclusionRow {
    std::u16string fileName;  // a file path, or a folder path ending with "/"
    int64_t size = 0;         // bytes, for the content tests
    std::u16string md5;       // MD5 text, for the content tests
    ExclusionKind kind = ExclusionKind::Path;
};

class ExclusionList {
  public:
    using Rows = std::vector<ExclusionRow>;

    ExclusionList();
    ExclusionList(const ExclusionList&) = delete;
    ExclusionList& operator=(const ExclusionList&) = delete;

    // The rows in force now (never null); they do not change while the caller holds them.
    std::shared_ptr<const Rows> Snapshot() const;

    // An administrator's row excludes the path, whatever it holds.
    bool ExcludesPath(std::u16string_view path) const;
    // A restore's row names exactly this path with this size: only then is the file's MD5
    // worth taking for ExcludesRestored.
    bool RestoredAt(std::u16string_view path, int64_t size) const;
    // A restore's row names this path holding this content (size and MD5 both).
    bool ExcludesRestored(std::u16string_view path, int64_t size, std::u16string_view md5) const;
    // An administrator's file row excludes a detection of this content wherever it lies.
    bool ExcludesContent(std::u16string_view md5, int64_t size) const;

    // Puts these rows in force.
    void Replace(Rows rows);
    // Reads the stored exclusions and puts them in force. A database error is thrown; the
    // rows in force then stay as they were.
    void Load(Database::ServiceDatabase& database);

  private:
    void Publish(std::shared_ptr<const Rows> rows);

    mutable std::mutex current_;  // guards rows_ (the pointer) for a copy or a swap
    std::shared_ptr<const Rows> rows_;
    std::mutex writing_;           // one writer at a time
};

}  // namespace Velnor::Judging
