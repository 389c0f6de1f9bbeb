// Who is an administrator of the service: root, and the members of the admin group
// (setting "adminGroup", default "velnor"). The decision is made once per connection, as
// the pipe server accepts it (Kestrin::PeerRights); the dispatcher, the event sink and the
// components read those rights and never ask again. A change of the setting makes the
// rights of the connected clients again (the assembly subscribes to it).
//
// Threads: any thread.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

#include "velnor/requests/request_call.h"
#include "ipc/peer_rights.h"
#include "velnor/database/settings_catalogue.h"

namespace Velnor::Requests {

// The group id of a group name; none when the user database does not know it (or the
// look-up failed). Never throws but for want of memory.
std::optional<gid_t> GroupIdOf(const std::string& name);

class AdminGroup {
  public:
    // given: the group to use whatever the setting says; the setting decides when empty.
    explicit AdminGroup(std::string given = {});

    // Takes the group the settings name; a group given at construction stays. True when
    // the group changed.
    bool Take(const Velnor::Database::ServiceSettings& settings);
    // The group's name now.
    std::string Name() const;

    // The rights of a peer with these ids: its groups from the user database, and whether it
    // is root or in the admin group (as its primary group, its passwd group or one of its
    // supplementary groups). A failed look-up makes no administrator. Never throws.
    Kestrin::PeerRights RightsOf(uid_t uid, gid_t gid) const;

  private:
    const bool given_;
    mutable std::mutex lock_;
    std::string name_;
};

}  // namespace Velnor::Requests
