#include "velnor/requests/admin_group.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/text.h"

namespace Velnor::Requests {

AdminGroup::AdminGroup(std::string given) : given_(!given.empty()), name_(std::move(given)) {
    if (!given_) name_ = "velnor";
}

bool AdminGroup::Take(const Velnor::Database::ServiceSettings& settings) {
    if (given_) return false;
    std::string group = platform::ToUtf8(settings.adminGroup);
    std::lock_guard hold(lock_);
    if (group == name_) return false;
    name_ = std::move(group);
    return true;
}

std::string AdminGroup::Name() const {
    std::lock_guard hold(lock_);
    return name_;
}

std::optional<gid_t> GroupIdOf(const std::string& name) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

namespace {

// The primary group the user database gives the user; none for a user it does not know.
std::optional<gid_t> PasswdGroup(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_gid;
}

}  // namespace

Kestrin::PeerRights AdminGroup::RightsOf(uid_t uid, gid_t gid) const {
    Kestrin::PeerRights rights{platform::IdentityOfUser(uid, gid), uid == 0};
    if (rights.admin) return rights;
    try {
        const std::optional<gid_t> admin = GroupIdOf(Name());
        if (!admin) return rights;
        const std::vector<gid_t>& groups = rights.user.groups;
        rights.admin = gid == *admin || PasswdGroup(uid) == admin ||
                       std::find(groups.begin(), groups.end(), *admin) != groups.end();
    } catch (const std::exception&) {
        rights.admin = false;  // no memory for the look-up: no administrator
    }
    return rights;
}

}  // namespace Velnor::Requests
