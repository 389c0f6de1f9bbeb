#include "gui/gui_context.h"

#include <QDateTime>

namespace Velnor::Gui {

namespace {

// The events the cache follows.
constexpr ServiceEventKind kFollowedEvents[] = {
    ServiceEventKind::NotificationsDisabled,     ServiceEventKind::NotificationsEnabled,
    ServiceEventKind::AllProtectionEnabled,      ServiceEventKind::AllProtectionDisabled,
    ServiceEventKind::ConnectionBroken,          ServiceEventKind::WebProtectionEnabled,
    ServiceEventKind::WebProtectionDisabled,     ServiceEventKind::ProtectionSwitch3Enabled,
    ServiceEventKind::ProtectionSwitch3Disabled, ServiceEventKind::UpdateApplied,
    ServiceEventKind::NoUpdate,                  ServiceEventKind::UpdateAvailable,
};

}  // namespace

GuiContext::GuiContext(Kestrin::UI::ServiceEventBridge& bridge,
                       std::shared_ptr<Kestrin::UI::ResourceHandle> resources, QObject* parent)
    : QObject(parent), bridge_(bridge), resources_(std::move(resources)) {
    if (!resources_) resources_ = std::make_shared<Kestrin::UI::ResourceHandle>();
    connect(&bridge_, &Kestrin::UI::ServiceEventBridge::connectionChanged, this,
            &GuiContext::OnConnectionChanged);
    for (ServiceEventKind kind : kFollowedEvents) bridge_.Subscribe(static_cast<int32_t>(kind), this);
}

GuiContext::~GuiContext() { bridge_.Unsubscribe(this); }

void GuiContext::OnConnectionChanged(bool connected) {
    connected_ = connected;
    emit stateChanged();
    if (!connected) return;
    bridge_.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::CheckForUpdates), this);
    bridge_.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo), this)
        ->Then([this](const ServiceResponse& reply) { OnSystemInfo(reply); });
}

void GuiContext::OnSystemInfo(const ServiceResponse& reply) {
    auto info = reply.ArgumentAs<ServiceSystemInfoResponse>();
    if (!info) return;
    ApplySystemInfo(state_, *info);
    emit stateChanged();
    emit systemInfoArrived();
}

void ApplySystemInfo(ServiceState& state, const ServiceSystemInfoResponse& info) {
    state.BuildNumber = info.ProgramVersion;
    state.VersionNumber = info.DatabaseVersion;
    state.UpdateTime = info.ReservedDate1;
    state.NotificationsDisabled = info.NotificationsDisabled;
    state.ComputerProtection = info.ComputerProtection;
    state.WebProtection = info.WebProtection;
    state.ProtectionSwitch3 = info.ProtectionSwitch3;
    state.RemovableDeviceProtection = info.RemovableDeviceProtection;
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

void GuiContext::OnServiceEvent(const int32_t& kind, IServiceEventArgument*) {
    if (ApplySwitchEvent(state_, kind)) {
        emit stateChanged();
        return;
    }
    switch (static_cast<ServiceEventKind>(kind)) {
        case ServiceEventKind::NoUpdate:
        case ServiceEventKind::UpdateApplied:
            state_.UpdateAvailable = false;
            break;
        case ServiceEventKind::UpdateAvailable:
            state_.UpdateAvailable = true;
            break;
        case ServiceEventKind::ConnectionBroken:
            // Each broken client reports once; the first report already restarted the
            // connection, and a second one after it came back must not drop its requests.
            connected_ = false;
            if (!bridge_.Connector().IsConnected()) bridge_.Connector().Reconnect();
            break;
        default:
            return;
    }
    emit stateChanged();
}

void GuiContext::SetState(const ServiceState& state) {
    state_ = state;
    emit stateChanged();
}

QString GuiContext::FormatDateTime() const {
    if (state_.UpdateTime == 0) return {};
    return QDateTime::fromSecsSinceEpoch(state_.UpdateTime).toLocalTime().toString(
        "dd.MM.yyyy HH:mm:ss");
}

Kestrin::UI::PendingResponsePtr GuiContext::VerifySettingsPassword(const QString& typed,
                                                                   QObject* guard) {
    ServiceUserPassword password;
    password.Password = typed.toStdU16String();
    return bridge_.SendRequest(
        ServiceRequest::Make<ServiceRequestKind::VerifySettingsPassword>(password), guard);
}

bool GuiContext::PasswordAccepted(const ServiceResponse& reply) {
    auto answer = reply.ArgumentAs<ServiceVerifySettingsPasswordResponse>();
    return answer && answer->IsValid;
}

}  // namespace Velnor::Gui
