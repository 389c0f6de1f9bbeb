// The process-wide context of the tray agent: the resource library, the service connection
// (through the bridge) and the service state its windows show (a ServiceStateCache, as the
// main user interface keeps it). The state follows the service's replies and events on the
// user-interface thread, so it is only ever read and written there. The context subscribes
// before any window of the agent, so for one event it has always taken the new state before
// a window repaints from it.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

#include "ui/qt/desktop_program.h"
#include "ui/qt/guarded_change.h"
#include "ui/qt/resource_handle.h"
#include "ui/qt/service_bridge.h"
#include "ui/qt/service_state_cache.h"

namespace Velnor::Tray {

inline constexpr auto& kProgramName = Kestrin::UI::kTrayAgentProgram;
inline constexpr char kResourceLibrary[] = "libVelnor.Gui.SystemTray.Resource.so";
using Kestrin::UI::kGuiProgram;
inline constexpr auto& kProductName = Kestrin::UI::kProductTitle;
inline constexpr char kEditionWord[] = "Granite";

using Kestrin::UI::kNotConnectedText;
using Kestrin::UI::ServiceState;

class TrayContext : public QObject {
    Q_OBJECT

  public:
    // program_folder: where Velnor.Gui is started from (the agent's own folder).
    TrayContext(Kestrin::UI::ServiceEventBridge& bridge,
                std::shared_ptr<Kestrin::UI::ResourceHandle> resources, QString program_folder,
                QObject* parent = nullptr);
    ~TrayContext() override;

    const ServiceState& State() const noexcept { return cache_.State(); }
    // The service reported its state on the present connection: until then, and once the
    // connection broke, the agent shows the machine unprotected.
    bool IsReported() const noexcept { return cache_.IsReported(); }
    Kestrin::UI::ServiceEventBridge& Bridge() noexcept { return bridge_; }
    QString Text(int id) const { return resources_->LoadString(id); }

    // Sends a request without waiting for its reply.
    void Send(const SerializedObject& request);
    // Sends a privileged change and reads it back (Kestrin::UI::SendGuardedChange): a
    // refused one shows the message that an administrator is needed. guard: the window
    // whose closing drops the read-back; none: the context (the read-back always runs).
    void SendGuarded(Kestrin::UI::GuardedChange change, QObject* guard = nullptr);
    // Starts Velnor.Gui from the program folder with the argument list; a failure is ignored
    // (false).
    bool StartGui(const QStringList& arguments = {});
    const QString& ProgramFolder() const noexcept { return program_folder_; }

  signals:
    void stateChanged();

  private:
    Kestrin::UI::ServiceEventBridge& bridge_;
    std::shared_ptr<Kestrin::UI::ResourceHandle> resources_;
    QString program_folder_;
    Kestrin::UI::ServiceStateCache cache_;
};

}  // namespace Velnor::Tray
