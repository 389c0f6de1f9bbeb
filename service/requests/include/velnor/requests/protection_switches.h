// The protection switches (real-time, web and mail protection), the notifications and
// quarantine flags, and the timed disables that turn a switch on again after some minutes.
//
// Each change of the three switches is followed by a status report (the security centre),
// run on the component's own queue so that no request waits for a busy centre, and told to
// the clients as what now protects (ProtectionAnnouncer) before the request is answered:
// the switch events go out through the announcer, and a change without an event of its own
// is followed by the events of the truth. A timed disable waits on the queue of its
// switch: a new disable of the same switch, or a request that turns it on, wakes the
// pending wait, which then turns the switch on and tells the clients before the new wait
// begins; the component's end stops every wait without turning anything on.
//
// Threads: any member from any thread; the flags are atomics read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "velnor/requests/job_queue.h"
#include "velnor/requests/protection_announcer.h"
#include "velnor/requests/request_call.h"
#include "velnor/seams/event_sink.h"

namespace Velnor::Requests {

class ProtectionSwitches {
  public:
    ProtectionSwitches(Velnor::Seams::EventSink& events, ProtectionAnnouncer& announcer,
                       HostLog log);
    // Stops the pending timers (their switches stay as they are) and the status reports.
    ~ProtectionSwitches();
    ProtectionSwitches(const ProtectionSwitches&) = delete;
    ProtectionSwitches& operator=(const ProtectionSwitches&) = delete;

    bool RealTime() const noexcept { return realTime_.load(); }
    bool Web() const noexcept { return web_.load(); }
    bool Mail() const noexcept { return mail_.load(); }
    // Packets are judged only while both the web and the computer-protection switches are on.
    bool WebFiltering() const noexcept { return web_.load() && realTime_.load(); }
    bool NotificationsDisabled() const noexcept { return notificationsDisabled_.load(); }
    bool QuarantineEnabled() const noexcept { return quarantineEnabled_.load(); }

    // Sets the three switches, then reports the status (the clients hear of it through the
    // caller's event, or Follow).
    void SetProtection(bool on);
    // SetProtection(true), event 10, and the pending timers end.
    void EnableProtection();
    // SetProtection(false), event 11.
    void DisableProtection();
    // The notifications flag and event 12 (disabled) or 13 (enabled).
    void SwitchNotifications(bool disabled);
    // The default scan settings: real-time protection on and notifications enabled; the
    // other switches stay as they are and nothing is reported.
    void ApplyDefaultScanSettings();
    // Switch 1 (all three), 2 (web) or 3 (mail) off for `minutes`; other numbers and minute
    // counts outside the range change nothing (the latter are logged).
    void TimedDisable(int32_t minutes, int32_t which);
    // What runs on the component's queue after each change of the three switches (the
    // status report, which is made after the switches); empty: nothing. Any thread.
    void OnStatusChange(std::function<void()> statusChanged);
    // What runs at once, on the changing thread, after each change of a switch that decides
    // whether packets are judged (web, real-time); empty: nothing. It must be quick. Any
    // thread.
    void OnFilteringChange(std::function<void()> filteringChanged);
    // Runs after every report and timer end queued so far: for tests.
    void Drain();
    // Ends the pending timers without turning their switches on, and the reports; from then
    // on changes are no longer reported. Called first when the service's parts go.
    void Stop();

    // ---- Requests ----------------------------------------------------------------------
    SerializedObject DisableAllProtection(const RequestCall&);
    SerializedObject DisableAllProtectionNotify(const RequestCall&);
    SerializedObject EnableAllProtection(const RequestCall&);
    SerializedObject EnableAllProtectionNotify(const RequestCall&);
    SerializedObject DisableNotifications(const RequestCall&);
    SerializedObject DisableNotificationsNotify(const RequestCall&);
    SerializedObject EnableNotifications(const RequestCall&);
    SerializedObject EnableNotificationsNotify(const RequestCall&);
    SerializedObject EnableQuarantine(const RequestCall&);
    SerializedObject DisableQuarantine(const RequestCall&);
    SerializedObject DisableWebProtection(const RequestCall&);
    SerializedObject EnableWebProtection(const RequestCall&);
    SerializedObject DisableProtectionSwitch3(const RequestCall&);
    SerializedObject EnableProtectionSwitch3(const RequestCall&);
    SerializedObject DisableProtectionWithTimer(const RequestCall&,
                                                const DisableProtectionWithTimerActionRequest&);

  private:
    void TellFiltering();
    class Timer;
    enum Which { kRealTime, kWeb, kMail };

    void WakeTimers();

    Velnor::Seams::EventSink& events_;
    ProtectionAnnouncer& announcer_;
    HostLog log_;
    std::atomic<bool> realTime_{true};
    std::atomic<bool> web_{true};
    std::atomic<bool> mail_{true};
    std::atomic<bool> notificationsDisabled_{false};
    std::atomic<bool> quarantineEnabled_{true};
    std::array<std::unique_ptr<Timer>, 3> timers_;
    std::mutex reportsLock_;  // reports_ (the pointer) and statusChanged_
    std::unique_ptr<JobQueue> reports_;
    std::function<void()> statusChanged_;
    std::mutex filteringLock_;  // filteringChanged_
    std::function<void()> filteringChanged_;
};

}  // namespace Velnor::Requests
