// The signature folder's update: a new set is built in a staging folder beside the
// current one and replaces it whole, so the engine always finds one complete set.
//
// Staging starts from hard links of the current set's files (StageCurrentSet); patch output
// and new files are renamed into it (StageFile), which replaces a link's directory entry and
// never writes into a file the current set shares. The swap (SwapSignatureFolders):
//   1. a journal naming the staged folder (its device and inode) is written and synced;
//   2. the staged folder and "Signatures" are exchanged in one rename (where the file
//      system cannot exchange: "Signatures" to "Previous", then the staged folder to
//      "Signatures");
//   3. the old set, now in the staging folder's place, becomes "Previous";
//   4. the service makes a new engine on "Signatures" current; when it cannot, the old
//      set is exchanged back and the old engine stays;
//   5. "Previous" is removed; 6. the journal is removed.
// RecoverSignatureSwap, run at start-up before the engine loads, completes or undoes a swap
// that a crash cut short: with the journal's set in "Signatures" the leftovers go; with
// the old set there, the staged set goes; with no "Signatures" the staged set (or, without
// it, the previous one) moves in. Without a journal, leftovers of a staging go.
//
// Threads: one update at a time (the apply thread); nothing here is shared.
#pragma once

#include <functional>
#include <string>

namespace Velnor::Cloud {

struct UpdateFolders {
    std::string signatures;  // the engine's folder
    std::string updates;     // the work area, on the same file system

    std::string Work() const { return updates + "/Signatures"; }
    std::string Staged() const { return updates + "/Staged"; }
    std::string Previous() const { return updates + "/Previous"; }
    std::string Journal() const { return updates + "/swap.journal"; }
    std::string Package() const { return updates + "/VelnorUpdate.7z"; }
    std::string Program() const { return updates + "/Program"; }
};

// A fresh staging folder holding hard links of every regular file of the signature folder
// (copies where links cannot be made). False on any failure.
bool StageCurrentSet(const UpdateFolders& folders);
// A fresh, empty staging folder. False on failure.
bool StageEmptySet(const UpdateFolders& folders);
// Moves file into the staging folder under name, replacing what is there.
bool StageFile(const UpdateFolders& folders, const std::string& file, const std::string& name);

struct SwapOptions {
    // Steps 1 to 6 run up to this one; the rest is left as a crash would leave it (tests).
    int lastStep = 6;
    // The two-rename form in place of the exchange (tests; file systems without it).
    bool withoutExchange = false;
    // Called before each step with its number (tests: a service halts there to be killed).
    std::function<void(int step)> beforeStep;
};

// Swaps the staged set in; reloadEngine makes the engine on the signature folder current.
// True when the new set is in place and the engine on it is current.
bool SwapSignatureFolders(const UpdateFolders& folders, const std::function<bool()>& reloadEngine,
                          const SwapOptions& options = {});

// Start-up recovery of an interrupted swap (see above). True when "Signatures" exists after it.
bool RecoverSignatureSwap(const UpdateFolders& folders);

// Removes a folder tree without following links; true when nothing is left.
bool RemoveTree(const std::string& path);

}  // namespace Velnor::Cloud
