// The quarantine store: its items, their locks and their deletion. Packing, the space
// budget, restores (with the safe placement of a restored file) and the start-up recovery
// stand in files of their own.
#include "velnor/threats/quarantine_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/reports/detection_log.h"
#include "velnor/seams/quarantine_archive.h"
#include "velnor/engine/hash_algorithm.h"
#include "file_removal.h"
#include "intent_file.h"
#include "quarantine_files.h"

namespace Velnor::Threats {

using namespace quarantine_files;

QuarantineStore::QuarantineStore(Database::ServiceDatabase& database, const std::u16string& folder,
                                 Velnor::Engine::EngineLibrary& engine, Options options)
    : database_(database), folder_(folder), engine_(engine), options_(std::move(options)) {}

bool QuarantineStore::IsItemId(std::u16string_view id) { return Seams::IsQuarantineItemId(id); }

std::u16string QuarantineStore::ArchivePath(std::u16string_view id) const {
    return Seams::QuarantineArchivePath(folder_, id);
}

void QuarantineStore::Log(const std::string& line) const {
    if (options_.log) options_.log(line);
}

void QuarantineStore::Log(const std::function<void(std::string_view)>& to,
                          const std::string& line) const {
    if (to) {
        to(line);
    } else {
        Log(line);
    }
}

void QuarantineStore::Reach(Step step, const std::u16string& id) const {
    if (options_.checkpoint) options_.checkpoint(step, id);
}

void QuarantineStore::Delete(const std::u16string& id) {
    if (IsItemId(id)) {
        ItemLock hold(*this, id);
        DeleteLocked(id);
        return;
    }
    // A row stored under another Id names no archive: only the row goes.
    Log("Quarantine item \"" + Native(id) + "\" is not a GUID text: only its row is deleted");
    Database::ServiceDatabase::WriteUnit unit(database_);
    Database::ServiceDatabase::DeleteQuarantineEntry(id, unit.GetConnection());
}

void QuarantineStore::DeleteLocked(const std::u16string& id) {
    // An intent stays: the item's original is still to be deleted, by the threat actions
    // now or by start-up after a crash, and the intent leaves with it.
    const std::string folder = Native(folder_);
    unlink(Native(ArchivePath(id)).c_str());
    SyncFolder(folder);
    Database::ServiceDatabase::WriteUnit unit(database_);
    Database::ServiceDatabase::DeleteQuarantineEntry(id, unit.GetConnection());
}

void QuarantineStore::DeleteAll() {
    // Every item there is: those recorded, those whose archive lies in the folder without a
    // row, and those an operation holds now (a packing under way is waited for, then its
    // archive and row go too). Items quarantined after this call began stay.
    std::set<std::u16string> ids;
    {
        std::lock_guard hold(busyLock_);
        ids = busy_;
    }
    for (const std::u16string& id : database_.GetQuarantineIds()) ids.insert(id);
    const std::u16string suffix = std::u16string(Seams::kQuarantineArchiveSuffix) +
                                  std::u16string(Seams::kQuarantineArchiveExtension);
    if (DIR* dir = opendir(Native(folder_).c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::u16string name = platform::FromUtf8(entry->d_name);
            if (name.size() > suffix.size() && name.ends_with(suffix)) {
                ids.insert(name.substr(0, name.size() - suffix.size()));
            }
        }
        closedir(dir);
    }
    for (const std::u16string& id : ids) Delete(id);
}

}  // namespace Velnor::Threats
