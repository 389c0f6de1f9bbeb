// A change the service may refuse. The service honours the privileged request kinds only
// for root and members of its admin group, and answers a refused request with nothing, as
// it answers kinds that have no reply; so a window cannot tell a refusal from the reply. A
// guarded change therefore sends the change, then reads the state back: when the state
// read back is not the one asked for, the control returns to the state read back and one
// message says that the change needs an administrator.
//
// The message is shown once at a time, however many changes were refused meanwhile.
// User-interface thread only.
#pragma once

#include <QString>

#include <functional>

#include "ipc/envelopes.h"
#include "ui/qt/service_bridge.h"

class QObject;
class QWidget;

namespace Kestrin::UI {

// The text of the message (resource text, in both programs' tables) and the object name of
// its window.
inline constexpr int kAdministratorNeededText = 9001;
inline constexpr char kAdministratorNeededName[] = "administratorNeeded";

struct GuardedChange {
    SerializedObject change;     // the (privileged) request
    SerializedObject read_back;  // a request whose reply tells the state now
    // True when the reply to read_back shows the change made.
    std::function<bool(const ServiceResponse& reply)> applied;
    // Puts the control back to the state the reply to read_back tells.
    std::function<void(const ServiceResponse& reply)> restore;
    // Optional: the outcome (true: made; false: refused, or nothing read back).
    std::function<void(bool applied)> done;
    // Optional: shows the state read back, whether the change was made or not.
    std::function<void(const ServiceResponse& reply)> show;
};

// Sends the change, then the read-back; the continuations run on the user-interface thread
// and never after guard is gone (the message's owner when it is a window). An empty
// read-back (the service unreachable) restores nothing and shows nothing. refused_text: the
// message.
void SendGuardedChange(ServiceEventBridge& bridge, QObject* guard, const QString& refused_text,
                       GuardedChange change);

// The message that a change needs an administrator, unless it is showing already.
void ShowAdministratorNeeded(QWidget* parent, const QString& text);

}  // namespace Kestrin::UI
