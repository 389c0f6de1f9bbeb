// The sender check of one message and the plug-in's hold on the service.
//
// ScanMailItem reads the message's sender, asks for the service's verdict on it and, for a
// verdict of 3 or more (compared as an unsigned number), tags the subject and moves the
// message into the Maildir's ".INFECTED" folder. A message that already carries its tag is
// not tagged again; one already in ".INFECTED" gets the tag it lacks and stays there. Any
// failing step leaves the message as it is. OutlookAddinContext is the plug-in's one
// listener on the process's ServiceConnector: it reconnects on event 35 and asks the service
// (request 92) with bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/concurrency/wait_handle.h"
#include "ui/connector/service_connector.h"
#include "velnor/mail/maildir.h"

namespace Velnor::Mail {

// One queued check: a message by its Maildir, subfolder and file name. A named message (one
// the user gave) is checked even when it was judged before.
struct MailItemScanTask {
    std::string maildir;
    Subfolder sub = Subfolder::New;
    std::string name;
    bool named = false;
};

// The service's answer on a sender: none at all (no connection, no reply within the
// bounds), an answer without a verdict (the empty reply while mail protection is off), or
// a verdict.
struct SenderVerdictReply {
    bool answered = false;
    std::optional<int32_t> verdict;
};

// Where a check takes the verdict on a sender from.
class SenderVerdictSource {
  public:
    virtual ~SenderVerdictSource() = default;
    virtual SenderVerdictReply SenderVerdict(const std::u16string& address) = 0;
};

// The warning put after the subject (UTF-8), empty for verdicts without one.
std::string_view GetVerdictTag(uint32_t verdict);

// Gone: the message is no longer there. Refused: it is no message to read (a link, not a
// regular file, a header block over the limits). NoAnswer, NoVerdict and Failed may turn
// out otherwise when asked again later; every other result is the message's judgement.
enum class CheckResult {
    Gone,
    Refused,
    NoSender,
    NoAnswer,
    NoVerdict,
    Clean,
    Moved,          // tagged (unless it carried the tag) and moved into .INFECTED
    TaggedInPlace,  // in .INFECTED already: tagged there
    AlreadyTagged,  // in .INFECTED already, carrying its tag: left as it is
    Failed
};

// Whether the result is final for the message: asking again would not change it.
bool IsJudgement(CheckResult result);

struct CheckOutcome {
    CheckResult result = CheckResult::Failed;
    std::string detail;  // the new path when moved or tagged, else the reason
};

CheckOutcome ScanMailItem(Maildir& maildir, Subfolder sub, const std::string& name,
                          SenderVerdictSource& source);

class OutlookAddinContext final : public IServiceEventListener, public SenderVerdictSource {
  public:
    struct Waits {
        std::chrono::milliseconds connect{5000};  // for a connection before asking
        std::chrono::milliseconds reply{30000};   // for the reply once asked
    };

    // Subscribes to event 35 and to connection changes; the caller starts the connector.
    OutlookAddinContext(ServiceConnector& connector, Waits waits);
    ~OutlookAddinContext() override;

    // Called on the connector's event thread each time a connection is made.
    void SetConnectedHandler(std::function<void()> handler);
    // Ends every wait at once (the check then has no verdict); for shutting down.
    void Stop();
    // Waits up to the connect bound for a connection; true when there is one.
    bool WaitForConnection();

    void OnConnectionChanged(bool connected) override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    SenderVerdictReply SenderVerdict(const std::u16string& address) override;

  private:
    ServiceConnector& connector_;
    Waits waits_;
    Kestrin::Concurrency::ManualResetEvent connected_;
    Kestrin::Concurrency::ManualResetEvent stop_;
    std::mutex handler_lock_;
    std::function<void()> on_connected_;
};

}  // namespace Velnor::Mail
