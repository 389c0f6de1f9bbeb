// The quarantine store: each quarantined file lives in one password-protected 7z archive in
// the Quarantine folder (named by the rule of velnor/seams/quarantine_archive.h) and one row
// of table Quarantine describes it.
//
// Packing is crash-safe: the file is packed to a temporary name made with O_EXCL, synced,
// checked with the library's test mode, renamed into place without replacing anything, the
// folder is synced, and only then is the row written and the original handed back for
// deletion. A small intent file beside the archive holds the row and the packed file's
// identity until the original is gone (also when the item is deleted meanwhile), so that
// Recover() at start-up can finish what a crash interrupted: at every point the file
// exists as the original, or as archive plus row. Restoring writes the file, syncs file
// and folder, then removes archive and row.
//
// Ids that name files are GUID texts (8-4-4-4-12 hexadecimal); any other Id is refused and
// names no file. Two operations on one Id never run at once; different Ids run in parallel.
//
// Threads: every member from any thread. Failures are returned (false / nothing) and logged;
// nothing throws for file-system or archive failures (database failures do throw).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sevenzip/archive.h"
#include "velnor/database/service_database.h"

namespace Velnor::Protection {

// Which file was packed, so that only that file is deleted afterwards.
struct PackedIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    // MD5 of the packed content (upper-case hexadecimal); empty when none could be made,
    // then size and modification time stand in for it.
    std::u16string md5;
    int64_t size = 0;
    int64_t modifiedNs = 0;
};

// A file packed and recorded, to be deleted by the threat actions.
struct PackedFile {
    std::u16string id;
    std::u16string path;
    PackedIdentity identity;
};

class QuarantineStore {
  public:
    // Points a test may stop the process at (see Options::checkpoint).
    enum class Step {
        Packing,          // the temporary archive is being written (between items)
        Packed,           // temporary archive synced and tested
        Renamed,          // archive in place, folder synced, row not yet written
        Recorded,         // row written, original not yet deleted
        Restoring,        // the file is written at the destination, archive and row remain
        Restored,         // the file is synced, the archive is removed, the row remains
    };

    struct Options {
        SevenZipArchive::Settings archive;
        std::function<void(std::string_view)> log;
        // Called at each step with the item's Id; tests end the process here.
        std::function<void(Step, const std::u16string&)> checkpoint;
    };

    // folder is the Quarantine folder (0700), read at each call: the host fills it in at
    // start-up; it must outlive the store, as must database.
    QuarantineStore(ServiceDatabase& database, const std::u16string& folder, Options options);

    // True for the GUID texts the service makes (36 characters, hyphens at 8, 13, 18, 23).
    static bool IsItemId(std::u16string_view id);
    std::u16string ArchivePath(std::u16string_view id) const;

    // Packs record.Name into the archive of record.Id and writes the row (MD5Hash is the
    // packed content's MD5 when the record has none). Nothing when the Id is no GUID text,
    // the archive exists already, the path is no regular file, or packing fails: the file
    // then stays where it is and no row is written.
    std::optional<PackedFile> Quarantine(const ::Quarantine& record);

    // Extracts the item into folder (created when missing; refused when it is a symbolic
    // link), gives the file the folder's owner, syncs, then removes archive and row. False
    // (archive and row stay) when anything fails.
    bool Restore(const std::u16string& id, const std::u16string& folder);
    // The same into the folder of the row's Name.
    bool RestoreInPlace(const ::Quarantine& row);

    // Removes the archive (when the Id names one) and the row. An original still waiting
    // to be deleted is deleted all the same: its intent stays until it is gone.
    void Delete(const std::u16string& id);
    // Deletes every item as Delete does: those with a row, those whose archive lies in the
    // folder, and those under way (waited for, then deleted).
    void DeleteAll();

    // Start-up: removes temporary leftovers and completes interrupted packings; returns the
    // originals still to be deleted (their archive and row are in place, or the item was
    // deleted while its original waited).
    std::vector<PackedFile> Recover();
    // Runs removeOriginal while the item is still waiting for its original to go (no
    // restore or delete of the Id has come between), under the item's lock; when it returns
    // true the wait is over and the intent is dropped. False when the item no longer waits.
    bool WhileOriginalPending(const std::u16string& id, const std::function<bool()>& removeOriginal);

  private:
    class ItemLock;
    void Log(const std::string& line) const;
    void Reach(Step step, const std::u16string& id) const;
    bool RestoreLocked(const std::u16string& id, const std::u16string& folder);
    void DeleteLocked(const std::u16string& id);

    ServiceDatabase& database_;
    const std::u16string& folder_;
    Options options_;
    std::mutex busyLock_;
    std::condition_variable busyChanged_;
    std::set<std::u16string> busy_;
};

}  // namespace Velnor::Protection
