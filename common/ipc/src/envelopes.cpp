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

#define REQUEST_ARGUMENT(number, name, Class, access) \
    VELNOR_ARGUMENT_CASE_(ServiceRequestKind, IServiceCommandArgument, number, name, Class)
#define RESPONSE_ARGUMENT(number, name, Class) \
    VELNOR_ARGUMENT_CASE_(ServiceResponseKind, IServiceCommandArgument, number, name, Class)
#define EVENT_ARGUMENT(number, name, Class) \
    VELNOR_ARGUMENT_CASE_(ServiceEventKind, IServiceEventArgument, number, name, Class)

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

ServiceRequest::ServiceRequest(const SerializedObject& message) {
    BinaryReader reader(message);
    Deserialize(reader);
}

SerializedObject ServiceResponse::MakeLogicalDrives(ServiceResponseKind kind,
                                                    const ServiceGetLogicalDrivesResponse& drives) {
    return MakeWith(kind, drives);
}
