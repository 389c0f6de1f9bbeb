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

    // The update time as "dd.mm.yyyy hh:mm:ss" in local time; empty when there is none.
    QString FormatDateTime() const;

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

  private:
    Kestrin::UI::ServiceEventBridge& bridge_;
    std::shared_ptr<Kestrin::UI::ResourceHandle> resources_;
    CommandLine commands_;
    Kestrin::UI::ServiceStateCache cache_;
};

}  // namespace Velnor::Gui
