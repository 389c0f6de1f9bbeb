// Restoring an item: unpacked where only the service reaches, then put in place safely.
#include "velnor/threats/quarantine_store.h"

#include <sys/stat.h>

#include "velnor/reports/detection_log.h"
#include "intent_file.h"
#include "safe_placement.h"

#include "quarantine_files.h"

namespace Velnor::Threats {

using namespace quarantine_files;

bool QuarantineStore::RestoreInPlace(const ::Quarantine& row, uid_t requester,
                                     RestoreWatcher* watcher) {
    if (!IsItemId(row.Id)) {
        Log("Restore refused: the item Id \"" + Native(row.Id) + "\" is not a GUID text");
        return false;
    }
    ItemLock hold(*this, row.Id);
    return RestoreLocked(row.Id, {}, std::nullopt, requester, watcher);
}

bool QuarantineStore::Restore(const std::u16string& id, const std::u16string& folder,
                              const std::optional<platform::UserIdentity>& user,
                              RestoreWatcher* watcher) {
    if (!IsItemId(id)) {
        Log("Restore refused: the item Id \"" + Native(id) + "\" is not a GUID text");
        return false;
    }
    if (folder.empty()) {
        Log("Restore of " + Native(id) + " failed: no destination");
        return false;
    }
    ItemLock hold(*this, id);
    return RestoreLocked(id, folder, user, user ? user->uid : 0, watcher);
}

bool QuarantineStore::RestoreLocked(const std::u16string& id, const std::u16string& folder,
                                    const std::optional<platform::UserIdentity>& user,
                                    uid_t requester, RestoreWatcher* watcher) {
    const std::string archive = Native(ArchivePath(id));
    const std::string failed = "Restore of " + Native(id) + " failed: ";
    ::Quarantine row = database_.GetQuarantineById(id);
    if (row.Id.empty()) {
        Log(failed + "it has no row");
        return false;
    }
    const auto [home, name] = SplitName(row.Name);
    const bool inPlace = folder.empty();
    const std::string destination = Native(inPlace ? home : folder);
    if (destination.empty() || destination.front() != '/' || name.empty()) {
        Log(failed + "no absolute destination");
        return false;
    }
    // Whose rights it is put back with: in place its own owner's, so that whoever asks
    // gains nothing that owner did not have; elsewhere the asker's, who takes back only what
    // was its own.
    const uid_t fileOwner = database_.GetQuarantineFileOwner(id);
    Placement placement;
    if (inPlace) {
        placement.as = platform::IdentityOfUid(fileOwner);
    } else if (user && user->uid != 0) {
        if (fileOwner != user->uid) {
            Log("Restore of " + Native(id) + " refused: uid " + std::to_string(user->uid) +
                " did not own its file (uid " + std::to_string(fileOwner) + ")");
            return false;
        }
        placement.as = *user;
    } else {
        placement.toFolderOwner = true;
    }
    if (!Exists(archive)) {
        Log(failed + "its archive is missing");
        return false;
    }
    // Unpacked where only the service reaches, then put in place as a new file, so that
    // nothing is written at the destination but the one file, and nothing replaced.
    const std::string quarantine = Native(folder_);
    Scratch scratch(quarantine + "/." + Native(id) + ".restore.tmp");
    if (!scratch.Made()) {
        Log(failed + "no room to unpack it: " + Errno());
        return false;
    }
    GiveBackArchiveMemory unpacking;
    if (!SevenZipArchive::Extract(platform::FromUtf8(scratch.Path()), ArchivePath(id),
                                  options_.archive)) {
        Log(failed + "the archive could not be extracted");
        return false;
    }
    UniqueFd unpacked(open((scratch.Path() + "/" + Native(name)).c_str(),
                           O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string why = "the archive does not hold " + Native(name);
    // What comes back is told by the archive's data, read where only the service reaches.
    RestoringFile restoring;
    if (unpacked) {
        if (std::optional<PackedIdentity> content = IdentifyOpenFile(engine_, unpacked.Get())) {
            restoring.size = content->size;
            restoring.md5 = content->md5;
        }
    }
    if (!unpacked ||
        !PlaceFile(unpacked.Get(), destination, Native(name), placement, watcher, restoring, why)) {
        Log(failed + Reports::LogSafe(why));
        return false;
    }
    Reach(Step::Restoring, id);
    // A restored item is no longer waiting for its original to be deleted.
    RemoveIntent(quarantine, id);
    if (unlink(archive.c_str()) != 0) {
        Log(failed + "its archive cannot be removed: " + Errno());
        return false;
    }
    SyncFolder(quarantine);
    Reach(Step::Restored, id);
    {
        Database::ServiceDatabase::WriteUnit unit(database_);
        Database::ServiceDatabase::DeleteQuarantineEntry(id, unit.GetConnection());
    }
    Log("Restored " + Native(id) + " as " + Reports::LogSafe(destination + "/" + Native(name)) +
        (placement.toFolderOwner ? ", given to the folder's owner"
                                 : " with the rights of uid " + std::to_string(placement.as.uid)) +
        ", asked by uid " + std::to_string(requester));
    return true;
}

}  // namespace Velnor::Threats
