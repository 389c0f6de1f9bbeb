#include "velnor/mail/sender_check.h"

#include "ipc/envelopes.h"
#include "ipc/messages.h"
#include "platform/text.h"
#include "velnor/mail/judged_messages.h"
#include "velnor/mail/message_headers.h"

namespace Velnor::Mail {

using Clock = std::chrono::steady_clock;
using Kestrin::Concurrency::WaitHandle;

std::string_view GetVerdictTag(uint32_t verdict) {
    switch (verdict) {
        case 3:
            return "[Bilgilerinizi çalabilen veya silebilen tehlikeli yazılımlar yüklemeye "
                   "çalışabilir]";
        case 4:
            return "[Başka bir websiteyi taklid ederek kişisel bilgilerinizi çalabilir]";
        case 5:
            return "[Hedeflenen kullanıcıların zaafiyetlerini taramak veya bu kullanıcılara "
                   "saldırı yapmak]";
        case 6:
            return "[Spam gönderilmesini kolaylaştırmak için kullanılabilir]";
        case 7:
            return "[Organize bir siber saldırının parçası olabilir]";
        case 8:
            return "[Şüpheli]";
        default:
            return {};
    }
}

bool IsJudgement(CheckResult result) {
    switch (result) {
        case CheckResult::Refused:
        case CheckResult::NoSender:
        case CheckResult::Clean:
        case CheckResult::Moved:
        case CheckResult::TaggedInPlace:
        case CheckResult::AlreadyTagged:
            return true;
        default:
            return false;
    }
}

CheckOutcome ScanMailItem(Maildir& maildir, Subfolder sub, const std::string& name,
                          SenderVerdictSource& source) {
    std::string error;
    Maildir::OpenFailure failure = Maildir::OpenFailure::None;
    std::unique_ptr<OpenMessage> message = maildir.OpenMessageFile(sub, name, &error, &failure);
    // A message moved or deleted since it was queued (also by an earlier check of it).
    if (!message && failure == Maildir::OpenFailure::Missing) return {CheckResult::Gone, "gone"};
    if (!message && failure == Maildir::OpenFailure::NotAMessage) {
        return {CheckResult::Refused, error};
    }
    if (!message) return {CheckResult::Failed, error};
    const std::optional<HeaderBlock> block = ParseHeaders(message->head);
    if (!block) return {CheckResult::Refused, "the header block is too long"};
    const std::optional<std::string> address = SenderAddress(message->head, *block);
    if (!address) return {CheckResult::NoSender, "no sender"};
    const SenderVerdictReply reply = source.SenderVerdict(platform::FromUtf8(*address));
    if (!reply.answered) return {CheckResult::NoAnswer, "the service did not answer"};
    if (!reply.verdict) return {CheckResult::NoVerdict, "no verdict (mail protection is off)"};
    const uint32_t code = static_cast<uint32_t>(*reply.verdict);
    if (code < 3) return {CheckResult::Clean, {}};
    const std::string_view tag = GetVerdictTag(code);
    // The mail client may have moved the message (new/ to cur/, new flags) while the service
    // was asked: it is tagged and moved from where it is now, under the name it has now.
    Subfolder now = sub;
    std::string current = name;
    if (!maildir.Holds(sub, name, message->status)) {
        Subfolder found;
        std::string foundName;
        if (maildir.Locate(UniqueNameOf(name), found, foundName) &&
            maildir.Holds(found, foundName, message->status)) {
            now = found;
            current = foundName;
        }
    }
    // A message carries one tag however often it is judged: one the user moved back out of
    // .INFECTED, or judged again there, keeps the subject it has.
    const bool carried = CarriesTag(message->head, *block, tag);
    if (maildir.IsInfectedFolder()) {
        // Nothing to add (the tag is there, or the verdict has none): the message stays
        // exactly as it is, so judging the folder again never changes it.
        if (carried || tag.empty()) return {CheckResult::AlreadyTagged, {}};
        std::optional<std::string> tagged =
            maildir.ReplaceInPlace(now, current, *message, TagSubject(message->head, *block, tag),
                                   block->bodyOffset, &error);
        if (!tagged) return {CheckResult::Failed, error};
        return {CheckResult::TaggedInPlace, *tagged};
    }
    const std::string header = carried ? message->head.substr(0, block->bodyOffset)
                                       : TagSubject(message->head, *block, tag);
    std::optional<std::string> moved =
        maildir.MoveToInfected(now, current, *message, header, block->bodyOffset, &error);
    if (!moved) return {CheckResult::Failed, error};
    return {CheckResult::Moved, *moved};
}

OutlookAddinContext::OutlookAddinContext(ServiceConnector& connector, Waits waits)
    : connector_(connector), waits_(waits) {
    connector_.Subscribe(static_cast<int32_t>(ServiceEventKind::ConnectionBroken), this);
    connector_.AddConnectionListener(this);
}

OutlookAddinContext::~OutlookAddinContext() { connector_.Unsubscribe(this); }

void OutlookAddinContext::SetConnectedHandler(std::function<void()> handler) {
    std::lock_guard hold(handler_lock_);
    on_connected_ = std::move(handler);
}

void OutlookAddinContext::Stop() { stop_.Set(); }

void OutlookAddinContext::OnConnectionChanged(bool connected) {
    if (!connected) return;
    connected_.Set();
    std::function<void()> handler;
    {
        std::lock_guard hold(handler_lock_);
        handler = on_connected_;
    }
    if (handler) handler();
}

void OutlookAddinContext::OnServiceEvent(const int32_t& kind, IServiceEventArgument*) {
    if (kind != static_cast<int32_t>(ServiceEventKind::ConnectionBroken)) return;
    connected_.Reset();
    connector_.Reconnect();
}

bool OutlookAddinContext::WaitForConnection() {
    const auto deadline = Clock::now() + waits_.connect;
    // The event says a connection was made at some time; the connector says whether it
    // still stands. Short slices keep a stale event from ending the wait early.
    while (!connector_.IsConnected()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const int woken = WaitHandle::WaitAny(
            {connected_, stop_}, std::min(left, std::chrono::milliseconds(100)));
        if (woken == 1 || woken == -1) return false;
        if (woken == 0 && !connector_.IsConnected()) connected_.Reset();
    }
    return true;
}

SenderVerdictReply OutlookAddinContext::SenderVerdict(const std::u16string& address) {
    // Asking without a connection would leave the request queued until one comes; a check
    // that cannot be answered soon leaves its message alone instead.
    if (!WaitForConnection()) return {};
    ServiceScanEmailSenderRequest request;
    request.SenderAddress = address;
    auto task = connector_.SendRequest(
        ServiceRequest::Make<ServiceRequestKind::ScanEmailSender>(request));
    const auto& handle = task.Handle();
    if (WaitHandle::WaitAny({handle->CompletionEvent(), stop_}, waits_.reply) != 0) return {};
    // A request dropped on a broken pipe also completes empty; only a connection that
    // still stands makes an empty reply the service's own.
    const SerializedObject& reply = handle->Result();
    if (reply.Empty()) return {connector_.IsConnected(), std::nullopt};
    try {
        BinaryReader reader(reply);
        ServiceResponse response;
        response.Deserialize(reader);
        auto verdict = response.ArgumentAs<ServiceScanEmailSenderResponse>();
        if (!verdict) return {true, std::nullopt};
        return {true, verdict->Verdict};
    } catch (const std::exception&) {
        return {true, std::nullopt};
    }
}

}  // namespace Velnor::Mail
