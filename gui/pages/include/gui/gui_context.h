// The process-wide context of the main user interface: the resource library, the parsed
// command line and the service's state that the main window and the pages draw from (a
// ServiceStateCache, shared with the tray agent's context). It lives on the user-interface
// thread, where the state is read and written.
//
// Passwords are never kept here: the service checks a typed password (VerifySettingsPassword).
#pragma once

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>

#include "gui/command_line.h"
#include "ui/qt/resource_handle.h"
#include "ui/qt/service_bridge.h"
#include "ui/qt/service_state_cache.h"

namespace Velnor::Gui {

// The service's state as the windows show it (see service_state_cache.h).
using Kestrin::UI::kNotConnectedText;
using Kestrin::UI::ServiceState;

class GuiContext : public QObject {
    Q_OBJECT

  public:
    GuiContext(Kestrin::UI::ServiceEventBridge& bridge,
               std::shared_ptr<Kestrin::UI::ResourceHandle> resources, QObject* parent = nullptr);
    ~GuiContext() override;

    const ServiceState& State() const noexcept { return cache_.State(); }
    // The last system information of the present connection, without its password fields.
    const std::optional<ServiceSystemInfoResponse>& SystemInfo() const noexcept {
        return cache_.SystemInfo();
    }
    // Replaces the cached state (a state read back from the service) and tells the windows.
    void SetState(const ServiceState& state) { cache_.SetState(state); }
    bool IsConnected() const noexcept { return cache_.IsConnected(); }
    // The service reported its state on the present connection: until then, and once the
    // connection broke, the windows show the machine unprotected.
    bool IsReported() const noexcept { return cache_.IsReported(); }
    Kestrin::UI::ServiceStateCache& Cache() noexcept { return cache_; }
    CommandLine& Commands() noexcept { return commands_; }
    Kestrin::UI::ResourceHandle& Resources() noexcept { return *resources_; }
    const Kestrin::UI::ResourceHandle& Resources() const noexcept { return *resources_; }
    Kestrin::UI::ServiceEventBridge& Bridge() noexcept { return bridge_; }

    // The loaded signature set's date as "dd.mm.yyyy hh:mm:ss" in local time; empty when
    // there is none, and while the service has not reported it on the present connection.
    QString FormatDateTime() const;
    // What the windows show where the service's data would be while it has not reported
    // its state (text kNotConnectedText).
    QString NotConnectedText() const;

    // Asks the service whether the typed password is the settings password (request 107);
    // the reply goes through PasswordAccepted. guard: a window whose closing cancels the
    // continuations.
    Kestrin::UI::PendingResponsePtr VerifySettingsPassword(const QString& typed, QObject* guard);
    static bool PasswordAccepted(const ServiceResponse& reply);

  signals:
    // The cached state changed; the main window repaints.
    void stateChanged();
    // A system-information reply was taken over.
    void systemInfoArrived();
    // IsReported() changed: the service came back (true) or went away (false). Windows that
    // show its data say while it is away that it is not connected, and ask for the data
    // again once it is back.
    void reportedChanged(bool reported);

  private:
    Kestrin::UI::ServiceEventBridge& bridge_;
    std::shared_ptr<Kestrin::UI::ResourceHandle> resources_;
    CommandLine commands_;
    Kestrin::UI::ServiceStateCache cache_;
    bool reported_ = false;
};

}  // namespace Velnor::Gui
