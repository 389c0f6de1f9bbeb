#include "velnor/requests/protection_switches.h"

#include "velnor/requests/job_queue.h"
#include "stoppable_delay.h"
#include "kestrin/format.h"
#include "velnor/requests/protection_timer.h"

namespace Velnor::Requests {

using Velnor::Seams::EventSink;

// The pending re-enable of one switch: waits, one at a time, on the switch's own queue.
class ProtectionSwitches::Timer {
  public:
    ~Timer() { delay_.Stop(); }  // the queue (declared last) then ends its waits at once

    // Wakes the pending wait (which then turns its switch on) and queues a new one that
    // calls onEnd when it ends by time or by a wake.
    void Start(std::chrono::milliseconds wait, std::function<void()> onEnd) {
        const uint64_t ticket = delay_.Arm();
        queue_.Push([this, ticket, wait, onEnd = std::move(onEnd)] {
            if (delay_.Wait(ticket, wait) != StoppableDelay::End::Stopped) onEnd();
        });
    }
    void Wake() { delay_.Wake(); }
    void Drain() { queue_.Drain(); }

  private:
    StoppableDelay delay_;
    JobQueue queue_;
};

ProtectionSwitches::ProtectionSwitches(EventSink& events, ProtectionAnnouncer& announcer,
                                       HostLog log)
    : events_(events), announcer_(announcer), log_(std::move(log)) {
    for (auto& timer : timers_) timer = std::make_unique<Timer>();
    reports_ = std::make_unique<JobQueue>();
}

ProtectionSwitches::~ProtectionSwitches() { Stop(); }

void ProtectionSwitches::Stop() {
    // Timers first: a timer that ends turns protection on and queues a report.
    for (auto& timer : timers_) timer.reset();
    std::unique_ptr<JobQueue> reports;
    {
        std::lock_guard hold(reportsLock_);
        reports = std::move(reports_);
    }
    reports.reset();
}

void ProtectionSwitches::OnStatusChange(std::function<void()> statusChanged) {
    std::lock_guard hold(reportsLock_);
    statusChanged_ = std::move(statusChanged);
}

void ProtectionSwitches::OnFilteringChange(std::function<void()> filteringChanged) {
    std::lock_guard hold(filteringLock_);
    filteringChanged_ = std::move(filteringChanged);
}

void ProtectionSwitches::TellFiltering() {
    std::lock_guard hold(filteringLock_);
    if (filteringChanged_) filteringChanged_();
}

void ProtectionSwitches::SetProtection(bool on) {
    realTime_ = on;
    web_ = on;
    mail_ = on;
    TellFiltering();
    std::lock_guard hold(reportsLock_);
    if (statusChanged_ && reports_) reports_->Push(statusChanged_);
}

void ProtectionSwitches::EnableProtection() {
    announcer_.Send(ServiceEventKind::AllProtectionEnabled, [this] { SetProtection(true); });
    WakeTimers();
}

void ProtectionSwitches::DisableProtection() {
    announcer_.Send(ServiceEventKind::AllProtectionDisabled, [this] { SetProtection(false); });
}

void ProtectionSwitches::SwitchNotifications(bool disabled) {
    notificationsDisabled_ = disabled;
    events_.Send(disabled ? ServiceEventKind::NotificationsDisabled
                          : ServiceEventKind::NotificationsEnabled);
}

void ProtectionSwitches::ApplyDefaultScanSettings() {
    realTime_ = true;
    notificationsDisabled_ = false;
    TellFiltering();
}

void ProtectionSwitches::WakeTimers() {
    for (auto& timer : timers_) timer->Wake();
}

void ProtectionSwitches::Drain() {
    for (auto& timer : timers_) timer->Drain();
    std::lock_guard hold(reportsLock_);
    if (reports_) reports_->Drain();
}

void ProtectionSwitches::TimedDisable(int32_t minutes, int32_t which) {
    std::optional<std::chrono::milliseconds> wait = TimedDisableWait(minutes);
    if (!wait) {
        log_(Kestrin::FormatA("Timed disable refused: %d minutes is out of range", minutes));
        return;
    }
    // Per switch: what turns it off, and the event each way.
    struct Effect {
        std::atomic<bool>* flag;  // null: all three through SetProtection
        ServiceEventKind off, on;
    };
    const std::array<Effect, 3> effects{
        Effect{nullptr, ServiceEventKind::AllProtectionDisabled,
               ServiceEventKind::AllProtectionEnabled},
        Effect{&web_, ServiceEventKind::WebProtectionDisabled,
               ServiceEventKind::WebProtectionEnabled},
        Effect{&mail_, ServiceEventKind::ProtectionSwitch3Disabled,
               ServiceEventKind::ProtectionSwitch3Enabled}};
    if (which < 1 || which > 3) return;
    const Effect effect = effects[static_cast<size_t>(which - 1)];
    auto turn = [this, effect](bool on) {
        announcer_.Send(on ? effect.on : effect.off, [this, effect, on] {
            if (effect.flag) {
                effect.flag->store(on);
                if (effect.flag == &web_) TellFiltering();
            } else {
                SetProtection(on);
            }
        });
    };
    turn(false);
    timers_[static_cast<size_t>(which - 1)]->Start(*wait, [turn] { turn(true); });
}

// ---- Requests ------------------------------------------------------------------------------

SerializedObject ProtectionSwitches::DisableAllProtection(const RequestCall&) {
    SetProtection(false);
    announcer_.Follow();
    return ServiceResponse::MakeSimple(ServiceResponseKind::AllProtectionDisabled);
}

SerializedObject ProtectionSwitches::DisableAllProtectionNotify(const RequestCall&) {
    DisableProtection();
    return {};
}

SerializedObject ProtectionSwitches::EnableAllProtection(const RequestCall&) {
    SetProtection(true);
    announcer_.Follow();
    WakeTimers();
    return ServiceResponse::MakeSimple(ServiceResponseKind::AllProtectionEnabled);
}

SerializedObject ProtectionSwitches::EnableAllProtectionNotify(const RequestCall&) {
    EnableProtection();
    return {};
}

SerializedObject ProtectionSwitches::DisableNotifications(const RequestCall&) {
    notificationsDisabled_ = true;
    return ServiceResponse::MakeSimple(ServiceResponseKind::NotificationsDisabled);
}

SerializedObject ProtectionSwitches::DisableNotificationsNotify(const RequestCall&) {
    SwitchNotifications(true);
    return {};
}

SerializedObject ProtectionSwitches::EnableNotifications(const RequestCall&) {
    notificationsDisabled_ = false;
    return ServiceResponse::MakeSimple(ServiceResponseKind::NotificationsEnabled);
}

SerializedObject ProtectionSwitches::EnableNotificationsNotify(const RequestCall&) {
    SwitchNotifications(false);
    return {};
}

SerializedObject ProtectionSwitches::EnableQuarantine(const RequestCall&) {
    quarantineEnabled_ = true;
    return ServiceResponse::MakeSimple(ServiceResponseKind::QuarantineEnabled);
}

SerializedObject ProtectionSwitches::DisableQuarantine(const RequestCall&) {
    quarantineEnabled_ = false;
    return ServiceResponse::MakeSimple(ServiceResponseKind::QuarantineDisabled);
}

SerializedObject ProtectionSwitches::DisableWebProtection(const RequestCall&) {
    announcer_.Send(ServiceEventKind::WebProtectionDisabled, [this] {
        web_ = false;
        TellFiltering();
    });
    return {};
}

SerializedObject ProtectionSwitches::EnableWebProtection(const RequestCall&) {
    announcer_.Send(ServiceEventKind::WebProtectionEnabled, [this] {
        web_ = true;
        TellFiltering();
    });
    timers_[kWeb]->Wake();
    return {};
}

SerializedObject ProtectionSwitches::DisableProtectionSwitch3(const RequestCall&) {
    announcer_.Send(ServiceEventKind::ProtectionSwitch3Disabled, [this] { mail_ = false; });
    return {};
}

SerializedObject ProtectionSwitches::EnableProtectionSwitch3(const RequestCall&) {
    announcer_.Send(ServiceEventKind::ProtectionSwitch3Enabled, [this] { mail_ = true; });
    timers_[kMail]->Wake();
    return {};
}

SerializedObject ProtectionSwitches::DisableProtectionWithTimer(
    const RequestCall&, const DisableProtectionWithTimerActionRequest& request) {
    TimedDisable(request.Minutes, request.Switch);
    return {};
}

}  // namespace Velnor::Requests
