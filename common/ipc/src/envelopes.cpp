#include "ipc/envelopes.h"

namespace {

template <class Base, class T>
std::shared_ptr<Base> NewArgumentOf() {
    if constexpr (std::is_void_v<T>) {
        return nullptr;
    } else {
        return std::make_shared<T>();
    }
}

}  // namespace

#define VELNOR_ARGUMENT_CASE_(Enum, Base, number, name, Class) \
    case Enum::name:                                           \
        return NewArgumentOf<Base, Class>();
#define VELNOR_NAME_CASE_(Enum, number, name) \
    case Enum::name:                          \
        return #name;

#define REQUEST_ARGUMENT(number, name, Class, access) \
    VELNOR_ARGUMENT_CASE_(ServiceRequestKind, IServiceCommandArgument, number, name, Class)
#define RESPONSE_ARGUMENT(number, name, Class) \
    VELNOR_ARGUMENT_CASE_(ServiceResponseKind, IServiceCommandArgument, number, name, Class)
#define EVENT_ARGUMENT(number, name, Class) \
    VELNOR_ARGUMENT_CASE_(ServiceEventKind, IServiceEventArgument, number, name, Class)
#define REQUEST_NAME(number, name, ...) VELNOR_NAME_CASE_(ServiceRequestKind, number, name)
#define RESPONSE_NAME(number, name, ...) VELNOR_NAME_CASE_(ServiceResponseKind, number, name)
#define EVENT_NAME(number, name, ...) VELNOR_NAME_CASE_(ServiceEventKind, number, name)
#define ACCESS(number, name, Class, access) \
    case ServiceRequestKind::name:          \
        return RequestAccess::access;

std::shared_ptr<IServiceCommandArgument> ServiceRequest::NewArgument(ServiceRequestKind kind) {
    switch (kind) { VELNOR_REQUEST_KINDS(REQUEST_ARGUMENT) }
    return nullptr;
}

std::shared_ptr<IServiceCommandArgument> ServiceResponse::NewArgument(ServiceResponseKind kind) {
    switch (kind) { VELNOR_RESPONSE_KINDS(RESPONSE_ARGUMENT) }
    return nullptr;
}

std::shared_ptr<IServiceEventArgument> ServiceEvent::NewArgument(ServiceEventKind kind) {
    switch (kind) { VELNOR_EVENT_KINDS(EVENT_ARGUMENT) }
    return nullptr;
}

RequestAccess AccessOf(ServiceRequestKind kind) noexcept {
    switch (kind) { VELNOR_REQUEST_KINDS(ACCESS) }
    return RequestAccess::Open;
}

const char* KindName(ServiceRequestKind kind) noexcept {
    switch (kind) { VELNOR_REQUEST_KINDS(REQUEST_NAME) }
    return nullptr;
}

const char* KindName(ServiceResponseKind kind) noexcept {
    switch (kind) { VELNOR_RESPONSE_KINDS(RESPONSE_NAME) }
    return nullptr;
}

const char* KindName(ServiceEventKind kind) noexcept {
    switch (kind) { VELNOR_EVENT_KINDS(EVENT_NAME) }
    return nullptr;
}

ServiceRequest::ServiceRequest(const SerializedObject& message) {
    BinaryReader reader(message);
    Deserialize(reader);
}

SerializedObject ServiceResponse::MakeLogicalDrives(ServiceResponseKind kind,
                                                    const ServiceGetLogicalDrivesResponse& drives) {
    return MakeWith(kind, drives);
}
