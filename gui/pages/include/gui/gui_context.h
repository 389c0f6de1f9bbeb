// The process-wide context of the main user interface: the resource library, the parsed
// command line and the cached state of the service that the main window and the pages
// draw from. It follows the service's events and replies on the user-interface thread, so
// the cache is only ever read and written there.
//
// Passwords are never kept here: the service checks a typed password (VerifySettingsPassword).
#pragma once

#include <QObject>

#include <cstdint>
#include <memory>

#include "gui/command_line.h"
#include "ui/qt/resource_handle.h"
#include "ui/qt/service_bridge.h"

namespace Velnor::Gui {

struct ServiceState {
    bool NotificationsDisabled = false;
    bool ComputerProtection = true;  // protection switch 1
    bool WebProtection = true;       // protection switch 2
    bool ProtectionSwitch3 = true;   // e-mail protection
    int64_t UpdateTime = 0;          // seconds since 1970 (UTC), 0 = none
    int32_t BuildNumber = 0;
    int32_t VersionNumber = 0;
    bool UpdateAvailable = false;
    bool RemovableDeviceProtection = false;
};

// The protection and presentation state of a system-information reply.
void ApplySystemInfo(ServiceState& state, const ServiceSystemInfoResponse& info);

// Takes an event that switches protection or notifications (10-13, 39-42) into the state;
// false, and nothing changed, for every other kind.
bool ApplySwitchEvent(ServiceState& state, int32_t kind);

class GuiContext : public QObject, public Kestrin::UI::ServiceEventReceiver {
    Q_OBJECT

  public:
    GuiContext(Kestrin::UI::ServiceEventBridge& bridge,
               std::shared_ptr<Kestrin::UI::ResourceHandle> resources, QObject* parent = nullptr);
    ~GuiContext() override;

    const ServiceState& State() const noexcept { return state_; }
    // Replaces the cached state (a state read back from the service) and tells the windows.
    void SetState(const ServiceState& state);
    bool IsConnected() const noexcept { return connected_; }
    CommandLine& Commands() noexcept { return commands_; }
    Kestrin::UI::ResourceHandle& Resources() noexcept { return *resources_; }
    const Kestrin::UI::ResourceHandle& Resources() const noexcept { return *resources_; }
    Kestrin::UI::ServiceEventBridge& Bridge() noexcept { return bridge_; }

    // The update time as "dd.mm.yyyy hh:mm:ss" in local time; empty when there is none.
    QString FormatDateTime() const;

    // Asks the service whether the typed password is the settings password (request 107);
    // the reply goes through PasswordAccepted. guard: a window whose closing cancels the
    // continuations.
    Kestrin::UI::PendingResponsePtr VerifySettingsPassword(const QString& typed, QObject* guard);
    static bool PasswordAccepted(const ServiceResponse& reply);

    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;

  signals:
    // The cached state changed; the main window repaints.
    void stateChanged();
    // A system-information reply was taken over.
    void systemInfoArrived();

  private:
    void OnConnectionChanged(bool connected);
    void OnSystemInfo(const ServiceResponse& reply);

    Kestrin::UI::ServiceEventBridge& bridge_;
    std::shared_ptr<Kestrin::UI::ResourceHandle> resources_;
    CommandLine commands_;
    ServiceState state_;
    bool connected_ = false;
};

}  // namespace Velnor::Gui
