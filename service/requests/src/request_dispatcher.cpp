#include "velnor/requests/request_dispatcher.h"

#include <algorithm>
#include <array>
#include <exception>
#include <type_traits>

#include "request_limits.h"
#include "request_routes.h"
#include "kestrin/format.h"

namespace Velnor::Requests {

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

RequestDispatcher::RequestDispatcher(HostComponents& components)
    : components_(components), refusals_(components.log, {}) {}

void RequestDispatcher::LogRefusal(uid_t uid, std::string_view sort, std::string line) {
    refusals_.Note(std::to_string(uid) + " " + std::string(sort), std::move(line));
}

bool RequestDispatcher::MayRequest(const Kestrin::PeerCredentials& peer,
                                   const ServiceRequest& request,
                                   const Kestrin::PeerRights& rights) const {
    const RequestAccess access = EntryOf(request.Kind).access;
    if (access == RequestAccess::Open) return true;
    if (access == RequestAccess::TaskOwnerOrPrivileged &&
        components_.scans.IsTaskOwner(peer, request)) {
        return true;
    }
    return rights.admin;
}

SerializedObject RequestDispatcher::Dispatch(const Kestrin::PeerCredentials& peer,
                                             const Kestrin::PeerRights& rights,
                                             const SerializedObject& message,
                                             const AfterReply& afterReply) {
    const int32_t kind = KindNamedBy(message);
    const std::string kindText = std::to_string(kind);
    try {
        ServiceRequest request(message);
        if (!MayRequest(peer, request, rights)) {
            LogRefusal(peer.Uid, "refused " + kindText,
                       Kestrin::FormatA("Request %d refused: uid %d is not an administrator", kind,
                                        static_cast<int>(peer.Uid)));
            return {};
        }
        const Handler handler = EntryOf(request.Kind).handler;
        if (handler == nullptr) return {};  // kinds without an operation
        const std::function<void(std::string_view)> refusals = [&](std::string_view line) {
            LogRefusal(peer.Uid, "handler " + kindText, std::string(line));
        };
        return handler(components_,
                       RequestCall{peer, rights, request.Kind, &afterReply, &refusals}, request);
    } catch (const std::exception& error) {
        LogRefusal(peer.Uid, "failed " + kindText,
                   Kestrin::FormatA("Request %d failed: %s", kind, error.what()));
    } catch (...) {
        LogRefusal(peer.Uid, "failed " + kindText, Kestrin::FormatA("Request %d failed", kind));
    }
    return {};
}

}  // namespace Velnor::Requests
