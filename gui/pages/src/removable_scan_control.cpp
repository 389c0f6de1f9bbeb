#include "gui/pages/removable_scan_control.h"

namespace Velnor::Gui {

RemovableScanControl::RemovableScanControl(KestrinPage& page, std::function<QWidget*()> control)
    : page_(page), control_(std::move(control)) {
    QObject::connect(&page_.Context(), &GuiContext::reportedChanged, &page_, [this](bool reported) {
        // A hidden page asks once it is shown; gone, the control is off at once.
        if (!reported || page_.isVisible()) Refresh();
    });
}

void RemovableScanControl::Refresh() {
    if (!control_()) return;
    if (page_.ServiceAway()) {
        Enable(false);
        return;
    }
    page_.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetLogicalDrives))
        ->Then([this](const ServiceResponse& reply) {
            auto drives = reply.ArgumentAs<ServiceGetLogicalDrivesResponse>();
            // An empty reply leaves the control as it was; one that crossed the loss of the
            // service is no news of the present connection.
            if (!drives || page_.ServiceAway()) return;
            bool removable = false;
            for (const LogicalDriveInfo& drive : drives->Drives) removable |= drive.State == 1;
            Enable(removable);
        });
}

void RemovableScanControl::HardwareChanged(IServiceEventArgument* argument) {
    auto* change = dynamic_cast<ServiceHardwareChangedEventArgument*>(argument);
    if (!change) return;
    bool present = false;
    for (const HardwareChangeEntry& drive : change->Drives) present |= drive.State < 2;
    Enable(present);
}

void RemovableScanControl::Enable(bool enabled) {
    QWidget* control = control_();
    if (!control) return;
    control->setEnabled(enabled);
    if (auto* widget = dynamic_cast<Kestrin::UI::Widget*>(control))
        widget->Invalidate();
    else
        control->update();
}

}  // namespace Velnor::Gui
