// The base of every page and dialog of the desktop programs that talks to the service.
//
// Events of the kinds the dialog subscribed to reach OnServiceEvent, and replies to the
// requests it sent reach the continuations attached to them, all on the user-interface
// thread. A dialog that closes early is safe: once it is destroyed, no event reaches it and
// no continuation of its requests runs.
#pragma once

#include "ui/qt/service_bridge.h"
#include "ui/widgets/dialog.h"

namespace Kestrin::UI {

class GuiDialog : public AdvancedDialog, public ServiceEventReceiver {
    Q_OBJECT

  public:
    GuiDialog(ServiceEventBridge& bridge, int dialog_id, QWidget* parent = nullptr);
    ~GuiDialog() override;

    int DialogId() const noexcept { return dialog_id_; }

    // Sends the request through the dialog; attach continuations with Then. The reply
    // completes in the order the requests were sent.
    PendingResponsePtr SendRequest(const SerializedObject& request);

    // Delivers the events of this kind to OnServiceEvent from now on.
    void SubscribeEvent(int32_t kind);

    // The base does nothing. The argument is valid only during the call.
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override {}

  protected:
    ServiceEventBridge& Bridge() noexcept { return bridge_; }

  private:
    ServiceEventBridge& bridge_;
    const int dialog_id_;
};

}  // namespace Kestrin::UI
