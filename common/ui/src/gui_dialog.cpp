#include "ui/qt/gui_dialog.h"

namespace Kestrin::UI {

GuiDialog::GuiDialog(ServiceEventBridge& bridge, int dialog_id, QWidget* parent)
    : AdvancedDialog(parent), bridge_(bridge), dialog_id_(dialog_id) {}

GuiDialog::~GuiDialog() { bridge_.Unsubscribe(this); }

PendingResponsePtr GuiDialog::SendRequest(const SerializedObject& request) {
    return bridge_.SendRequest(request, this);
}

void GuiDialog::SubscribeEvent(int32_t kind) { bridge_.Subscribe(kind, this); }

}  // namespace Kestrin::UI
