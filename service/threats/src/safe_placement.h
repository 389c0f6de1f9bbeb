// Putting a restored file in place: the folder reached from "/" without following a link,
// the file made only where none is, with the rights of whoever the placement names.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/user_files.h"
#include "velnor/threats/quarantine_store.h"

namespace Velnor::Threats {

// Whose rights a restored file is put in place with, and who gets it.
struct Placement {
    // The folders are walked and made, and the file created, with this user's file-system
    // ids and groups (root: the service's own).
    platform::UserIdentity as;
    // The file is then given to the owner of the folder it was put in.
    bool toFolderOwner = false;
};

// Puts the unpacked file `source` into destination as the new file `name`: the folder
// reached from "/" without following a link in any component and made where missing, the
// file created only where none is (one with the same bytes is taken as this item, already
// put back), with the unpacked file's permissions and modification time; all with the
// placement's rights. The watcher hears of the file (restoring, its path filled in) once the
// folder is open and before the file is made. On failure nothing is left at the
// destination; why says what failed.
bool PlaceFile(int source, const std::string& destination, const std::string& name,
               const Placement& placement, RestoreWatcher* watcher, RestoringFile restoring,
               std::string& why);

// A private folder inside the Quarantine folder that an item is unpacked into, removed
// with what it holds when the object ends.
class Scratch {
  public:
    explicit Scratch(std::string path) : path_(std::move(path)) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        made_ = mkdir(path_.c_str(), 0700) == 0;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    bool Made() const { return made_; }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    bool made_ = false;
};

}  // namespace Velnor::Threats
