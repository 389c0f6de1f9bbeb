#include "components/request_dispatcher.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <type_traits>
#include <vector>

#include "components/request_limits.h"
#include "components/request_routes.h"
#include "kestrin/format.h"
#include "platform/text.h"

namespace {

using Handler = SerializedObject (*)(HostComponents&, const RequestCall&, const ServiceRequest&);

// Decodes the argument the kind carries and calls the handler with it; a request without
// it is answered empty and changes nothing.
template <class Argument, class Call>
SerializedObject WithArgument(const ServiceRequest& request, const Call& call) {
    if constexpr (std::is_void_v<Argument>) {
        return call();
    } else {
        std::shared_ptr<Argument> argument = request.ArgumentAs<Argument>();
        if (!argument) return {};
        CheckRequestLimits(*argument);
        return call(*argument);
    }
}

// The handler of a kind: none unless a route names one.
template <ServiceRequestKind K>
struct Route {
    static constexpr Handler handler = nullptr;
};

#define VELNOR_HOST_ROUTE_(name, component)                                                  \
    template <>                                                                              \
    struct Route<ServiceRequestKind::name> {                                                 \
        static SerializedObject Call(HostComponents& parts, const RequestCall& call,         \
                                     const ServiceRequest& request) {                        \
            return WithArgument<RequestArgument<ServiceRequestKind::name>::type>(            \
                request, [&](const auto&... argument) {                                      \
                    return parts.component.name(call, argument...);                          \
                });                                                                          \
        }                                                                                    \
        static constexpr Handler handler = &Call;                                            \
    };
VELNOR_HOST_REQUEST_ROUTES(VELNOR_HOST_ROUTE_)
#undef VELNOR_HOST_ROUTE_

struct RequestEntry {
    RequestAccess access = RequestAccess::Open;
    Handler handler = nullptr;
};

#define VELNOR_KIND_NUMBER_(number, ...) number,
constexpr int32_t kKindLimit =
    std::max({VELNOR_REQUEST_KINDS(VELNOR_KIND_NUMBER_)}) + 1;
#undef VELNOR_KIND_NUMBER_

constexpr std::array<RequestEntry, kKindLimit> MakeRequestTable() {
    std::array<RequestEntry, kKindLimit> table{};
#define VELNOR_KIND_ENTRY_(number, name, Class, access) \
    table[number] = {RequestAccess::access, Route<ServiceRequestKind::name>::handler};
    VELNOR_REQUEST_KINDS(VELNOR_KIND_ENTRY_)
#undef VELNOR_KIND_ENTRY_
    return table;
}

constexpr std::array<RequestEntry, kKindLimit> kRequestTable = MakeRequestTable();

// The entry of a kind; kinds outside the table are open and unhandled.
constexpr RequestEntry EntryOf(ServiceRequestKind kind) {
    const int32_t number = static_cast<int32_t>(kind);
    return number >= 0 && number < kKindLimit ? kRequestTable[number] : RequestEntry{};
}

// The kind a message names in its first four bytes, also when the rest does not parse.
int32_t KindNamedBy(const SerializedObject& message) {
    try {
        BinaryReader reader(message);
        return reader.ReadInt32();
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

RequestDispatcher::RequestDispatcher(HostComponents& components, ServiceDatabase& database,
                                     std::string adminGroup)
    : components_(components), groupGiven_(!adminGroup.empty()), adminGroup_(std::move(adminGroup)) {
    ReadAdminGroup(database);
}

void RequestDispatcher::ReadAdminGroup(ServiceDatabase& database) {
    if (groupGiven_) return;
    std::u16string group(u"velnor");
    try {
        for (const GlobalSetting& row : database.GetGlobalSettings()) {
            if (row.Key == u"adminGroup" && !row.Value.empty()) group = row.Value;
        }
    } catch (const std::exception& error) {
        components_.log(std::string("Admin group setting not read: ") + error.what());
        return;
    }
    std::lock_guard hold(groupLock_);
    adminGroup_ = platform::ToUtf8(group);
}

std::string RequestDispatcher::AdminGroup() const {
    std::lock_guard hold(groupLock_);
    return adminGroup_;
}

bool RequestDispatcher::IsAdministrator(const Kestrin::PeerCredentials& peer) const {
    if (peer.Uid == 0) return true;
    // Long enough to spare a scan's events the look-ups, short enough that a change of the
    // group's members takes effect soon.
    constexpr auto kKept = std::chrono::seconds(5);
    constexpr size_t kUsersKept = 1024;
    const auto now = std::chrono::steady_clock::now();
    const std::pair<uid_t, gid_t> key{peer.Uid, peer.Gid};
    const std::string group = AdminGroup();
    {
        std::lock_guard hold(answersLock_);
        auto found = answers_.find(key);
        if (found != answers_.end() && found->second.until > now && found->second.group == group) {
            return found->second.administrator;
        }
    }
    const bool administrator = LookUpAdministrator(peer);
    std::lock_guard hold(answersLock_);
    if (answers_.size() >= kUsersKept) answers_.clear();
    answers_[key] = Answer{administrator, now + kKept, group};
    return administrator;
}

bool RequestDispatcher::LookUpAdministrator(const Kestrin::PeerCredentials& peer) const {
    const std::string adminGroup = AdminGroup();
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(adminGroup.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    const gid_t admin = found->gr_gid;
    if (peer.Gid == admin) return true;
    passwd user{};
    passwd* who = nullptr;
    std::vector<char> userBuffer(16384);
    if (getpwuid_r(peer.Uid, &user, userBuffer.data(), userBuffer.size(), &who) != 0 ||
        who == nullptr) {
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(count);
    if (getgrouplist(who->pw_name, who->pw_gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (getgrouplist(who->pw_name, who->pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(count);
    return std::find(groups.begin(), groups.end(), admin) != groups.end();
}

bool RequestDispatcher::MayRequest(const Kestrin::PeerCredentials& peer,
                                   const ServiceRequest& request, bool privileged) const {
    const RequestAccess access = EntryOf(request.Kind).access;
    if (access == RequestAccess::Open) return true;
    if (access == RequestAccess::TaskOwnerOrPrivileged &&
        components_.scans.IsTaskOwner(peer, request)) {
        return true;
    }
    return privileged;
}

SerializedObject RequestDispatcher::Dispatch(const Kestrin::PeerCredentials& peer,
                                             const SerializedObject& message,
                                             const AfterReply& afterReply) {
    const int32_t kind = KindNamedBy(message);
    try {
        ServiceRequest request(message);
        // Looked up once: the user and group look-ups behind it are not free.
        const bool privileged = IsAdministrator(peer);
        if (!MayRequest(peer, request, privileged)) {
            components_.log(Kestrin::FormatA("Request %d refused: uid %d is not an administrator",
                                             kind, static_cast<int>(peer.Uid)));
            return {};
        }
        const Handler handler = EntryOf(request.Kind).handler;
        if (handler == nullptr) return {};  // kinds without an operation
        return handler(components_, RequestCall{peer, request.Kind, privileged, &afterReply},
                       request);
    } catch (const std::exception& error) {
        components_.log(Kestrin::FormatA("Request %d failed: %s", kind, error.what()));
    } catch (...) {
        components_.log(Kestrin::FormatA("Request %d failed", kind));
    }
    return {};
}
