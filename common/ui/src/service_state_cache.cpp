#include "ui/qt/service_state_cache.h"

#include <QDateTime>

namespace Kestrin::UI {

namespace {

// The events the cache follows.
constexpr ServiceEventKind kFollowedEvents[] = {
    ServiceEventKind::AllProtectionEnabled,      ServiceEventKind::AllProtectionDisabled,
    ServiceEventKind::NotificationsDisabled,     ServiceEventKind::NotificationsEnabled,
    ServiceEventKind::ConnectionBroken,          ServiceEventKind::WebProtectionEnabled,
    ServiceEventKind::WebProtectionDisabled,     ServiceEventKind::ProtectionSwitch3Enabled,
    ServiceEventKind::ProtectionSwitch3Disabled, ServiceEventKind::AlertTimeoutLimit,
    ServiceEventKind::UpdateApplied,             ServiceEventKind::NoUpdate,
    ServiceEventKind::UpdateAvailable,
};

}  // namespace

void ApplySystemInfo(ServiceState& state, const ServiceSystemInfoResponse& info) {
    state.BuildNumber = info.ProgramVersion;
    state.VersionNumber = info.DatabaseVersion;
    state.UpdateTime = info.ReservedDate1;
    state.NotificationsDisabled = info.NotificationsDisabled;
    state.ComputerProtection = info.ComputerProtection;
    state.WebProtection = info.WebProtection;
    state.ProtectionSwitch3 = info.ProtectionSwitch3;
    state.RemovableDeviceProtection = info.RemovableDeviceProtection;
    state.AlertTimeoutCount = info.AlertTimeoutCount;
}

bool ApplySwitchEvent(ServiceState& state, int32_t kind) {
    switch (static_cast<ServiceEventKind>(kind)) {
        case ServiceEventKind::AllProtectionEnabled:
        case ServiceEventKind::AllProtectionDisabled: {
            const bool on = kind == static_cast<int32_t>(ServiceEventKind::AllProtectionEnabled);
            state.ComputerProtection = state.WebProtection = state.ProtectionSwitch3 = on;
            return true;
        }
        case ServiceEventKind::WebProtectionEnabled:
            state.WebProtection = true;
            return true;
        case ServiceEventKind::WebProtectionDisabled:
            state.WebProtection = false;
            return true;
        case ServiceEventKind::ProtectionSwitch3Enabled:
            state.ProtectionSwitch3 = true;
            return true;
        case ServiceEventKind::ProtectionSwitch3Disabled:
            state.ProtectionSwitch3 = false;
            return true;
        case ServiceEventKind::NotificationsDisabled:
            state.NotificationsDisabled = true;
            return true;
        case ServiceEventKind::NotificationsEnabled:
            state.NotificationsDisabled = false;
            return true;
        default:
            return false;
    }
}

QString FormatLocalDateTime(int64_t seconds) {
    if (seconds == 0) return {};
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString("dd.MM.yyyy HH:mm:ss");
}

ServiceStateCache::ServiceStateCache(ServiceEventBridge& bridge, QObject* parent)
    : QObject(parent), bridge_(bridge) {
    connect(&bridge_, &ServiceEventBridge::connectionChanged, this,
            &ServiceStateCache::OnConnectionChanged);
    for (ServiceEventKind kind : kFollowedEvents) bridge_.Subscribe(static_cast<int32_t>(kind), this);
}

ServiceStateCache::~ServiceStateCache() { bridge_.Unsubscribe(this); }

void ServiceStateCache::SetState(const ServiceState& state) {
    state_ = state;
    emit stateChanged();
}

void ServiceStateCache::Refresh() {
    if (asking_) return;  // the reply that is on its way asks again when it is stale
    asking_ = true;
    bridge_.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo), this)
        ->Then([this, before = switch_events_](const ServiceResponse& reply) {
            OnSystemInfo(reply, before);
        });
}

void ServiceStateCache::OnConnectionChanged(bool connected) {
    if (!connected) return;  // a broken connection shows as event 35
    connected_ = true;
    asking_ = false;  // a question of the last connection was dropped with it
    emit stateChanged();
    bridge_.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::CheckForUpdates), this);
    Refresh();
}

void ServiceStateCache::OnSystemInfo(const ServiceResponse& reply, uint64_t switch_events_before) {
    asking_ = false;
    auto info = reply.ArgumentAs<ServiceSystemInfoResponse>();
    if (!info || !connected_) return;
    if (switch_events_ != switch_events_before) {
        // Made before a switch event that came since: the event is newer. Ask again.
        Refresh();
        return;
    }
    ApplySystemInfo(state_, *info);
    system_info_ = *info;
    // Passwords are the service's: none is kept here.
    system_info_->SettingsPassword.clear();
    system_info_->ResetPassword.clear();
    emit stateChanged();
    emit systemInfoArrived();
}

void ServiceStateCache::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    if (ApplySwitchEvent(state_, kind)) {
        ++switch_events_;
        emit stateChanged();
        return;
    }
    switch (static_cast<ServiceEventKind>(kind)) {
        case ServiceEventKind::NoUpdate:
            state_.UpdateAvailable = false;
            break;
        case ServiceEventKind::UpdateApplied:
            state_.UpdateAvailable = false;
            if (auto* applied = dynamic_cast<ServiceUpdateEventArguments*>(argument)) {
                state_.BuildNumber = applied->ProgramVersion;
                state_.VersionNumber = applied->DatabaseVersion;
                if (applied->DatabaseDate != 0) state_.UpdateTime = applied->DatabaseDate;
            }
            break;
        case ServiceEventKind::UpdateAvailable:
            state_.UpdateAvailable = true;
            break;
        case ServiceEventKind::AlertTimeoutLimit: {
            auto* limit = dynamic_cast<ServiceGetTimerCountLimit*>(argument);
            if (!limit) return;
            state_.AlertTimeoutCount = limit->Limit;
            break;
        }
        case ServiceEventKind::ConnectionBroken:
            // Each broken client reports once; the first report already restarted the
            // connection, and a second one after it came back must neither drop its
            // requests nor forget the state it brought.
            if (bridge_.Connector().IsConnected()) return;
            // Nothing the service reported holds any longer: protection reads off until a
            // new connection brings the state again.
            connected_ = false;
            asking_ = false;
            system_info_.reset();
            state_.ComputerProtection = state_.WebProtection = state_.ProtectionSwitch3 = false;
            bridge_.Connector().Reconnect();
            break;
        default:
            return;
    }
    emit stateChanged();
}

}  // namespace Kestrin::UI
