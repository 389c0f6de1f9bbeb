// The notifications of the protection state the context caches: at most one about the
// state (not connected to the service, protection off, update needed, presentation mode),
// always one about the signature database, sorted by priority, and the highest priority,
// from which the main window's header takes its status line and colour. While the service
// has not reported its state the machine counts as unprotected (priority 4).
//
// One instance per process; rebuilt by its readers (the main window's paint, the home
// page's paint) on the user-interface thread, where the context changes too, so a rebuild
// always sees one consistent state.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

#include "gui/gui_context.h"

namespace Velnor::Gui {

class NotificationManager {
  public:
    struct Action {
        int32_t id = 0;
        QString caption;
    };
    struct Notification {
        int32_t kind = 0;
        int32_t priority = 0;
        QString title;
        QString text;
        std::vector<Action> actions;
    };

    // Notification kinds.
    enum Kind : int32_t {
        kPresentationMode = 2,
        kProtectionDisabled = 3,
        kDatabaseState = 4,
        kUpdateNeeded = 5,
        kNotConnected = 6,  // the service has not reported its state
    };

    static NotificationManager& Instance();

    // Rebuilds the list and the highest priority from the context's state.
    void Rebuild(const GuiContext& context);

    // The highest priority of the last rebuild; 0 before the first.
    int MaxPriority() const noexcept { return max_priority_; }
    const std::vector<Notification>& Notifications() const noexcept { return notifications_; }

  private:
    int max_priority_ = 0;
    std::vector<Notification> notifications_;
};

}  // namespace Velnor::Gui
