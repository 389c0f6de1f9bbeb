// The quarantine store's start-up: what a stopped run left under way is finished or undone.
#include "velnor/threats/quarantine_store.h"

#include <dirent.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "velnor/seams/quarantine_archive.h"
#include "intent_file.h"

#include "quarantine_files.h"

namespace Velnor::Threats {

using namespace quarantine_files;

std::vector<PackedFile> QuarantineStore::Recover() {
    std::vector<PackedFile> pending;
    const std::string folder = Native(folder_);
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
        closedir(dir);
    }
    // The items whose packing stopped before its archive was renamed into place.
    std::set<std::string> packing;
    for (const std::string& name : names) {
        // Temporary archives and intents of runs that stopped before their rename.
        if (name.size() <= 5 || name.front() != '.' || !name.ends_with(".tmp")) continue;
        // Clients are served while this runs: a packing or restore begun since the start holds
        // its item, and what it still holds once it lets go is its own leftover.
        std::optional<ItemLock> hold;
        const std::u16string id =
            platform::FromUtf8(name.substr(1, Seams::kQuarantineItemIdLength));
        if (IsItemId(id)) hold.emplace(*this, id);
        if (!Exists(folder + "/" + name)) continue;
        packing.insert(name.substr(1, name.size() - 5));
        // A restore's scratch folder goes with what it holds.
        std::error_code ignored;
        std::filesystem::remove_all(folder + "/" + name, ignored);
        Log("Quarantine start-up removed the leftover " + name);
    }
    for (const std::string& name : names) {
        std::optional<std::u16string> id = IntentId(name);
        if (!id) continue;
        ItemLock hold(*this, *id);
        std::optional<Intent> intent = ReadIntent(folder, *id);
        const std::string archiveName = Native(Seams::QuarantineArchiveName(*id));
        const bool archived = Exists(folder + "/" + archiveName);
        if (!intent || !IsItemId(*id) || (!archived && packing.contains(archiveName))) {
            // The packing stopped before its archive was in place: the original stays.
            RemoveIntent(folder, *id);
            continue;
        }
        // Without its archive the item was deleted while its original waited: the original
        // goes all the same.
        if (archived && database_.GetQuarantineById(*id).Id.empty()) {
            Database::ServiceDatabase::WriteUnit unit(database_);
            Database::ServiceDatabase::InsertQuarantineEntry(intent->row, unit.GetConnection());
            // The item stays whose it was: listed to its owners, counted against its user.
            if (intent->owner != 0 || intent->fileOwner != 0) {
                Database::ServiceDatabase::SetQuarantineOwner(*id, intent->owner, intent->fileOwner,
                                                              unit.GetConnection());
            }
            Log("Quarantine start-up recorded the item of " + Native(intent->row.Name));
        }
        pending.push_back(PackedFile{*id, intent->row.Name, intent->identity});
    }
    // An item listed without its archive: a restore (or a deletion) that stopped between
    // the archive's removal and its row's. The file is back (or was to go), and nothing is
    // left to restore: the row goes with its owners, as the restore would have taken it.
    for (const std::u16string& id : database_.GetQuarantineIds()) {
        if (!IsItemId(id)) continue;
        ItemLock hold(*this, id);
        if (Exists(Native(ArchivePath(id))) || database_.GetQuarantineById(id).Id.empty()) continue;
        {
            Database::ServiceDatabase::WriteUnit unit(database_);
            Database::ServiceDatabase::DeleteQuarantineEntry(id, unit.GetConnection());
        }
        Log("Quarantine start-up removed the item " + Native(id) +
            ": its archive is gone (a restore or deletion stopped before its row)");
    }
    SyncFolder(folder);
    return pending;
}

bool QuarantineStore::WhileOriginalPending(const std::u16string& id,
                                           const std::function<bool()>& removeOriginal) {
    if (!IsItemId(id)) return false;
    ItemLock hold(*this, id);
    const std::string folder = Native(folder_);
    if (!HasIntent(folder, id)) return false;
    if (!removeOriginal()) return true;
    if (RemoveIntent(folder, id)) SyncFolder(folder);
    return true;
}

}  // namespace Velnor::Threats
