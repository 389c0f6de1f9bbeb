// The control of a page that starts a removable-drive scan (the home page's toolbar button,
// the scan page's tile). It is enabled only while the service has reported its state on the
// present connection and lists a removable drive: while the service is away a click could
// only say that it is not connected, and a drive request sent meanwhile would wait in the
// connector until the service is back.
#pragma once

#include <functional>

#include "gui/pages/kestrin_page.h"

namespace Velnor::Gui {

class RemovableScanControl {
  public:
    // control: the control as the page has it now; none while the page's place for it
    // leads elsewhere (a favourite of another page).
    RemovableScanControl(KestrinPage& page, std::function<QWidget*()> control);

    // At every show: asks the service for its drives (request 24), or, while it is away,
    // disables the control. The service's coming and going is followed from construction.
    void Refresh();
    // Event 22: enabled when a drive of the event's list is present (state below 2).
    void HardwareChanged(IServiceEventArgument* argument);

  private:
    void Enable(bool enabled);

    KestrinPage& page_;
    std::function<QWidget*()> control_;
};

}  // namespace Velnor::Gui
