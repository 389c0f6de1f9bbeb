#include "tray/tray_context.h"

#include <QDir>

#include "ui/qt/process_instance.h"

namespace Velnor::Tray {

namespace {

constexpr ServiceEventKind kFollowedEvents[] = {
    ServiceEventKind::AllProtectionEnabled,      ServiceEventKind::AllProtectionDisabled,
    ServiceEventKind::NotificationsDisabled,     ServiceEventKind::NotificationsEnabled,
    ServiceEventKind::ConnectionBroken,          ServiceEventKind::WebProtectionEnabled,
    ServiceEventKind::WebProtectionDisabled,     ServiceEventKind::ProtectionSwitch3Enabled,
    ServiceEventKind::ProtectionSwitch3Disabled, ServiceEventKind::AlertTimeoutLimit,
};

}  // namespace

TrayContext::TrayContext(Kestrin::UI::ServiceEventBridge& bridge,
                         std::shared_ptr<Kestrin::UI::ResourceHandle> resources,
                         QString program_folder, QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      resources_(std::move(resources)),
      program_folder_(std::move(program_folder)) {
    if (!resources_) resources_ = std::make_shared<Kestrin::UI::ResourceHandle>();
    connect(&bridge_, &Kestrin::UI::ServiceEventBridge::connectionChanged, this,
            &TrayContext::OnConnectionChanged);
    for (ServiceEventKind kind : kFollowedEvents) bridge_.Subscribe(static_cast<int32_t>(kind), this);
}

TrayContext::~TrayContext() { bridge_.Unsubscribe(this); }

void TrayContext::Send(const SerializedObject& request) { bridge_.SendRequest(request, this); }

void TrayContext::SendGuarded(Velnor::Gui::GuardedChange change, QObject* guard) {
    Velnor::Gui::SendGuardedChange(bridge_, guard ? guard : this,
                                   Text(Velnor::Gui::kAdministratorNeededText), std::move(change));
}

bool TrayContext::StartGui(const QStringList& arguments) {
    auto launch = Velnor::details::ProcessInstance::Create();
    launch->UseShell = false;
    launch->File = QDir(program_folder_).filePath(kGuiProgram);
    launch->Parameters = arguments;
    return launch->Start();
}

void TrayContext::OnConnectionChanged(bool connected) {
    // A lost connection keeps the last known state until the next reply or event.
    if (!connected) return;
    Send(ServiceRequest::MakeSimple(ServiceRequestKind::CheckForUpdates));
    bridge_.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo), this)
        ->Then([this](const ServiceResponse& reply) { OnSettings(reply); });
}

void TrayContext::OnSettings(const ServiceResponse& reply) {
    auto info = reply.ArgumentAs<ServiceSystemInfoResponse>();
    if (!info) return;
    state_.NotificationsDisabled = info->NotificationsDisabled;
    state_.ComputerProtection = info->ComputerProtection;
    state_.WebProtection = info->WebProtection;
    state_.ProtectionSwitch3 = info->ProtectionSwitch3;
    state_.AlertTimeoutCount = info->AlertTimeoutCount;
    emit stateChanged();
}

void TrayContext::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    if (Velnor::Gui::ApplySwitchEvent(state_, kind)) {
        emit stateChanged();
        return;
    }
    switch (static_cast<ServiceEventKind>(kind)) {
        case ServiceEventKind::AlertTimeoutLimit:
            if (auto* limit = dynamic_cast<ServiceGetTimerCountLimit*>(argument)) {
                state_.AlertTimeoutCount = limit->Limit;
                emit stateChanged();
            }
            break;
        case ServiceEventKind::ConnectionBroken:
            // Each broken client reports once; the first report already restarted the
            // connection, and a second one after it came back must not drop its requests.
            if (!bridge_.Connector().IsConnected()) bridge_.Connector().Reconnect();
            break;
        default:
            break;
    }
}

}  // namespace Velnor::Tray
