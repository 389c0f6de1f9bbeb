#include "gui/pages/notification_manager.h"

#include <algorithm>

namespace Velnor::Gui {

namespace {

constexpr int kDatabaseUpToDateText = 108;
constexpr int kLastUpdateText = 468;

}  // namespace

NotificationManager& NotificationManager::Instance() {
    static NotificationManager instance;
    return instance;
}

void NotificationManager::Rebuild(const GuiContext& context) {
    notifications_.clear();
    const ServiceState& state = context.State();
    const Kestrin::UI::ResourceHandle& texts = context.Resources();
    auto make = [&texts](int32_t kind, int32_t priority, int title, int text, int32_t action,
                         int caption) {
        Notification notification{kind, priority, texts.LoadString(title),
                                  texts.LoadString(text), {}};
        if (action != 0) notification.actions.push_back({action, texts.LoadString(caption)});
        return notification;
    };
    if (!context.IsReported())
        notifications_.push_back({kNotConnected, 4, texts.LoadString(kNotConnectedText), {}, {}});
    else if (!state.AllProtectionOn())
        notifications_.push_back(make(kProtectionDisabled, 4, 466, 467, 2, 116));
    else if (state.UpdateAvailable)
        notifications_.push_back(make(kUpdateNeeded, 3, 458, 469, 3, 420));
    else if (state.NotificationsDisabled)
        notifications_.push_back(make(kPresentationMode, 3, 360, 465, 1, 114));
    notifications_.push_back({kDatabaseState, 1, texts.LoadString(kDatabaseUpToDateText),
                              texts.LoadString(kLastUpdateText) + context.FormatDateTime(),
                              {}});
    // Highest first; equal priorities keep their order.
    std::stable_sort(notifications_.begin(), notifications_.end(),
                     [](const Notification& a, const Notification& b) {
                         return a.priority > b.priority;
                     });
    max_priority_ = 0;
    for (const Notification& notification : notifications_)
        max_priority_ = std::max(max_priority_, notification.priority);
}

}  // namespace Velnor::Gui
