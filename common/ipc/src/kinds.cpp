#include "ipc/kinds.h"

#define VELNOR_NAME_CASE_(Enum, number, name) \
    case Enum::name:                          \
        return #name;
#define REQUEST_NAME(number, name, ...) VELNOR_NAME_CASE_(ServiceRequestKind, number, name)
#define RESPONSE_NAME(number, name, ...) VELNOR_NAME_CASE_(ServiceResponseKind, number, name)
#define EVENT_NAME(number, name, ...) VELNOR_NAME_CASE_(ServiceEventKind, number, name)
#define ACCESS(number, name, Class, access) \
    case ServiceRequestKind::name:          \
        return RequestAccess::access;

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
