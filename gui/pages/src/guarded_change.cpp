#include "gui/pages/guarded_change.h"

#include "gui/gui_context.h"
#include "ui/qt/gui_dialog.h"

namespace Velnor::Gui {

void SendGuardedChange(Kestrin::UI::GuiDialog& page, GuiContext& context,
                       GuardedChange change) {
    SendGuardedChange(context.Bridge(), &page,
                      context.Resources().LoadString(kAdministratorNeededText), std::move(change));
}

}  // namespace Velnor::Gui
