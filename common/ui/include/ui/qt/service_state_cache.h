// The protection service's state as the desktop programs show it: the three protection
// switches, notifications, the versions and the date of the loaded signature set, whether
// an update is waiting, and the alert count. The main user interface and the tray agent
// each keep one, and every window of theirs draws from it.
//
// It follows the service over the bridge: a new connection asks for an update check
// (request 54) and the system information (request 36), whose reply gives the whole state;
// after that the switch, notification and update events change what they name. Nothing is
// taken as on that the service has not reported on the present connection: before the
// first reply, and from the moment the connection breaks, the switches read off, so every
// window shows an unprotected machine while it cannot know better. A switch event that
// arrives while the system information is asked for makes the cache ask once more, so a
// reply made before the event never overrides it.
//
// The password fields of a system-information reply are never kept.
//
// Threads: user-interface thread only (the bridge delivers there).
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

#include "ui/qt/service_bridge.h"

namespace Kestrin::UI {

// The text, in both programs' tables, that the windows show while the service has not
// reported its state: "Not connected to the protection service".
inline constexpr int kNotConnectedText = 9009;

struct ServiceState {
    bool NotificationsDisabled = false;
    bool ComputerProtection = false;  // protection switch 1
    bool WebProtection = false;       // protection switch 2
    bool ProtectionSwitch3 = false;   // e-mail protection
    int64_t UpdateTime = 0;           // the loaded signature set's date, seconds since 1970 (UTC); 0 none
    int32_t BuildNumber = 0;
    int32_t VersionNumber = 0;
    bool UpdateAvailable = false;
    bool RemovableDeviceProtection = false;
    // 0: threat alerts stay until closed by hand; any other value: they close after 30 s.
    int32_t AlertTimeoutCount = 30;

    bool AllProtectionOn() const noexcept {
        return ComputerProtection && WebProtection && ProtectionSwitch3;
    }
};

// The state a system-information reply gives.
void ApplySystemInfo(ServiceState& state, const ServiceSystemInfoResponse& info);
// Takes an event that switches protection or notifications (10-13, 39-42) into the state;
// false, and nothing changed, for every other kind.
bool ApplySwitchEvent(ServiceState& state, int32_t kind);
// "dd.mm.yyyy hh:mm:ss" in local time; empty for 0.
QString FormatLocalDateTime(int64_t seconds);

class ServiceStateCache : public QObject, public ServiceEventReceiver {
    Q_OBJECT

  public:
    explicit ServiceStateCache(ServiceEventBridge& bridge, QObject* parent = nullptr);
    ~ServiceStateCache() override;

    const ServiceState& State() const noexcept { return state_; }
    // Both pipes of the service are open.
    bool IsConnected() const noexcept { return connected_; }
    // The service has reported its state on the present connection.
    bool IsReported() const noexcept { return connected_ && system_info_.has_value(); }
    // The last system information of the present connection, without its password fields;
    // none before its reply and after the connection broke.
    const std::optional<ServiceSystemInfoResponse>& SystemInfo() const noexcept {
        return system_info_;
    }

    // A window took newer values from a reply or event of its own.
    void SetState(const ServiceState& state);
    // Asks the service for its system information again.
    void Refresh();

    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;

  signals:
    // Anything of the state or the connection changed.
    void stateChanged();
    // A system-information reply was taken over.
    void systemInfoArrived();

  private:
    void OnConnectionChanged(bool connected);
    void OnSystemInfo(const ServiceResponse& reply, uint64_t switch_events_before);

    ServiceEventBridge& bridge_;
    ServiceState state_;
    std::optional<ServiceSystemInfoResponse> system_info_;
    bool connected_ = false;
    bool asking_ = false;
    // Counts the switch events taken: a reply asked for before the last of them is older
    // than it.
    uint64_t switch_events_ = 0;
};

}  // namespace Kestrin::UI
