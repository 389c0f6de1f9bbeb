// The intent file of a packing under way: "<Id>kqf.intent" in the Quarantine folder, holding
// the item's row, its owners and the identity of the file packed, from before the archive is
// renamed into place until the original is deleted. Each field is one line of hexadecimal
// UTF-8, so any file name survives the trip.
#pragma once

#include <optional>
#include <string>

#include "ipc/messages.h"
#include "velnor/threats/quarantine_store.h"

namespace Velnor::Threats {

struct Intent {
    ::Quarantine row;
    PackedIdentity identity;
    // Whom the item is counted against, and the owner of the file packed (an intent of an
    // earlier release, without them, reads as root's).
    uid_t owner = 0;
    uid_t fileOwner = 0;
};

// Written to a temporary name, synced and renamed over any older intent of the Id
// (intent.row.Id is not read: id names the item).
bool WriteIntent(const std::string& folder, const std::u16string& id, const Intent& intent);
std::optional<Intent> ReadIntent(const std::string& folder, const std::u16string& id);
// True when there was one to remove.
bool RemoveIntent(const std::string& folder, const std::u16string& id);
bool HasIntent(const std::string& folder, const std::u16string& id);
// The Id an intent file name stands for, or nothing for other names.
std::optional<std::u16string> IntentId(const std::string& fileName);

}  // namespace Velnor::Threats
