// The quarantine store: each quarantined file lives in one password-protected 7z archive in
// the Quarantine folder (named by the rule of velnor/seams/quarantine_archive.h) and one row
// of table Quarantine describes it.
//
// Packing is crash-safe: the file is packed to a temporary name made with O_EXCL, synced,
// checked with the library's test mode, renamed into place without replacing anything, the
// folder is synced, and only then is the row written and the original handed back for
// deletion. A small intent file beside the archive holds the row, the item's owners and the
// packed file's identity until the original is gone (also when the item is deleted
// meanwhile), so that Recover() at start-up can finish what a crash interrupted: at every
// point the file exists as the original, or as archive plus row. Restoring writes the file,
// syncs file and folder, then removes archive and row.
//
// Restoring never writes through a link: the folder is walked from "/" one component after
// the other, none of them a symbolic link, missing ones made by whoever restores; the file is
// a new one (O_EXCL). A restore in place is made as the owner of the file the item was, with
// that owner's file-system ids and groups, so that it reaches and creates only what that
// owner could itself; a restore to a folder is made as the user who asked, and a user other
// than root restores only items whose file it owned. Every restore is logged.
//
// Space: the archives together stay within a budget, and those counted against one user
// other than root within that user's share of it (the user whose scan found the file, or
// the file's owner for a real-time detection). A file whose packing would go beyond either
// is not packed: the caller takes the next action and the log says why. The space taken is
// that of the archives in the folder when a packing begins (whoever removed them) and of
// the packings under way, each counted at its file's size.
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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_identity.h"
#include "platform/sevenzip/archive.h"
#include "platform/user_files.h"
#include "velnor/database/service_database.h"
#include "velnor/engine/engine_library.h"

namespace Velnor::Threats {

// Which file was packed, so that only that file is deleted afterwards.
struct PackedIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    // MD5 of the packed content (upper-case hexadecimal); empty when none could be made,
    // then size and modification time stand in for it.
    std::u16string md5;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    // The rest of what tells the file from others (platform::FileIdentity): a name that
    // reaches the file through an overlay reports another device, at times another inode.
    int64_t changedNs = 0;
    uint32_t type = 0;
    bool onOverlay = false;

    platform::FileIdentity File() const;

    // Whether this is the content a scan judged: true when judgedMd5 is empty (the judgement
    // named no content) or the same digest as md5 (in any case).
    bool HoldsContent(std::u16string_view judgedMd5) const;
};

// The identity of the regular file open as fd, its MD5 read by `engine`'s hash object
// through a new open of it (fd's own offset stays); nothing for a descriptor of anything
// but a regular file.
std::optional<PackedIdentity> IdentifyOpenFile(Velnor::Engine::EngineLibrary& engine, int fd);

// A file packed and recorded, to be deleted by the threat actions.
struct PackedFile {
    std::u16string id;
    std::u16string path;
    PackedIdentity identity;
};

// The file a restore is about to put back: where it will stand (its folder as the kernel
// names the folder opened, then its name) and what it holds, read from the archive's data.
struct RestoringFile {
    std::u16string path;
    int64_t size = 0;
    std::u16string md5;  // MD5 text of the content, as the engine writes it
};

// Told by a restore about its file, on the restoring thread with the service's own rights.
class RestoreWatcher {
  public:
    virtual ~RestoreWatcher() = default;
    // The file is about to appear. False stops the restore: the item stays quarantined.
    virtual bool Coming(const RestoringFile& file) = 0;
    // After Coming: the file could not be put in place after all.
    virtual void NotComing(const RestoringFile& file) = 0;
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

    // Bytes the archives may take: all together, and those counted against one user other
    // than root.
    struct Budget {
        uint64_t total = uint64_t{2048} << 20;
        uint64_t perUser = uint64_t{512} << 20;
    };

    struct Options {
        SevenZipArchive::Settings archive;
        // Read at each packing; the defaults when empty.
        std::function<Budget()> budget;
        std::function<void(std::string_view)> log;
        // Called at each step with the item's Id; tests end the process here.
        std::function<void(Step, const std::u16string&)> checkpoint;
    };

    // folder is the Quarantine folder (0700), read at each call: the host fills it in at
    // start-up; it must outlive the store, as must database and engine, whose hash objects
    // make the packed contents' digests.
    QuarantineStore(Database::ServiceDatabase& database, const std::u16string& folder,
                    Velnor::Engine::EngineLibrary& engine, Options options);

    // The engine library the store's digests are made with.
    Velnor::Engine::EngineLibrary& Engine() const { return engine_; }

    // True for the GUID texts the service makes (36 characters, hyphens at 8, 13, 18, 23).
    static bool IsItemId(std::u16string_view id);
    std::u16string ArchivePath(std::u16string_view id) const;

    // Packs the regular file open as `file` (the file a scan judged, whatever name it has by
    // now) into the archive of record.Id as record.Name, and writes the row (MD5Hash is the
    // packed content's MD5). A record.MD5Hash that is not empty is the MD5 of the content a
    // scan judged: a file whose content is another is not packed. Nothing when the Id is no
    // GUID text, the archive exists already, the descriptor is no regular file, the content
    // is not the one judged, or packing fails: the file then stays and no row is written.
    // The item is counted against `owner` (root: the budget as a whole alone; none: the
    // owner of the file packed) and may be listed by it and by the file's owner. overBudget,
    // when given, is set when the item was refused for want of space. Why a packing failed
    // goes to `log` (a detection's own lines), else to the store's log.
    std::optional<PackedFile> QuarantineOpenFile(
        const ::Quarantine& record, int file, std::optional<uid_t> owner = std::nullopt,
        bool* overBudget = nullptr, const std::function<void(std::string_view)>& log = {});
    // Opens record.Name without following a symbolic link anywhere on it, with the user's
    // rights when there is one (nothing when the user may not read it), and packs it as
    // QuarantineOpenFile does.
    std::optional<PackedFile> Quarantine(const ::Quarantine& record,
                                         const std::optional<platform::UserIdentity>& user = {},
                                         std::optional<uid_t> owner = std::nullopt,
                                         bool* overBudget = nullptr,
                                         const std::function<void(std::string_view)>& log = {});

    // Extracts the item into folder as a new file, never over one already there (a file of
    // the same bytes there is taken as this item, put back by a restore a crash cut short),
    // syncs, then removes archive and row. The folder is walked without following a link
    // and made where missing. With a user (not root): only an item whose file that user
    // owned, restored with the user's rights, the file the user's. Without one (root): the
    // file is given to the folder's owner. False (archive and row stay, the log says why)
    // when anything fails. watcher, when given, hears of the file before it appears.
    bool Restore(const std::u16string& id, const std::u16string& folder,
                 const std::optional<platform::UserIdentity>& user = {},
                 RestoreWatcher* watcher = nullptr);
    // The item back to the folder of the row's Name, made as the owner of the file it was
    // (root for an item without owners) with that owner's rights, its mode and modification
    // time as packed. requester is logged; watcher as for Restore.
    bool RestoreInPlace(const ::Quarantine& row, uid_t requester = 0,
                        RestoreWatcher* watcher = nullptr);

    // Removes the archive (when the Id names one) and the row. An original still waiting
    // to be deleted is deleted all the same: its intent stays until it is gone.
    void Delete(const std::u16string& id);
    // Deletes every item as Delete does: those with a row, those whose archive lies in the
    // folder, and those under way (waited for, then deleted).
    void DeleteAll();

    // Start-up: removes temporary leftovers, completes interrupted packings and finishes
    // restores and deletions that stopped between the archive's removal and the row's (a
    // row without its archive goes); returns the originals still to be deleted (their
    // archive and row are in place, or the item was deleted while its original waited).
    std::vector<PackedFile> Recover();
    // Runs removeOriginal while the item is still waiting for its original to go (no
    // restore or delete of the Id has come between), under the item's lock; when it returns
    // true the wait is over and the intent is dropped. False when the item no longer waits.
    bool WhileOriginalPending(const std::u16string& id, const std::function<bool()>& removeOriginal);

  private:
    class ItemLock;
    struct Space {
        uid_t owner = 0;
        uint64_t bytes = 0;
    };
    // Reserves `bytes` for the item's packing against the budget; false, with the reason,
    // when it does not fit. Released once the archive is in place or the packing failed.
    bool Reserve(const std::u16string& id, uid_t owner, uint64_t bytes, std::string& why);
    void Release(const std::u16string& id);
    void Log(const std::string& line) const;
    // To `to` when it is given, else to the store's log.
    void Log(const std::function<void(std::string_view)>& to, const std::string& line) const;
    void Reach(Step step, const std::u16string& id) const;
    // folder empty: in place.
    bool RestoreLocked(const std::u16string& id, const std::u16string& folder,
                       const std::optional<platform::UserIdentity>& user, uid_t requester,
                       RestoreWatcher* watcher);
    void DeleteLocked(const std::u16string& id);

    Database::ServiceDatabase& database_;
    const std::u16string& folder_;
    Velnor::Engine::EngineLibrary& engine_;
    Options options_;
    std::mutex spaceLock_;
    std::map<std::u16string, Space> reserved_;  // packings under way, by item Id
    std::mutex busyLock_;
    std::condition_variable busyChanged_;
    std::set<std::u16string> busy_;
};

}  // namespace Velnor::Threats
