#include "velnor/requests/update_component.h"

#include <exception>
#include <string>

namespace Velnor::Requests {

void UpdateComponent::BroadcastUpdateFailed() { events_.Send(ServiceEventKind::UpdateFailed); }

void UpdateInfo::Store(const ServiceSystemInfoRequest& record) {
    try {
        database_.SetUpdateInfo(record);
    } catch (const std::exception& error) {
        log_(std::string("Update information not stored: ") + error.what());
    }
    ServiceUpdateEventArguments event;
    event.ProgramVersion = record.ProgramVersion;
    event.DatabaseVersion = record.DatabaseVersion;
    event.BlackListVersion = record.BlackListVersion;
    event.DatabaseDate = record.DatabaseDate;
    events_.Broadcast(ServiceEvent::Make<ServiceEventKind::UpdateApplied>(event));
}

SerializedObject UpdateComponent::ApplyUpdatesNow(const RequestCall& call) {
    // A client connects its events after its requests: the one that asks hears how the
    // run ends (the run may end at once, without a server) once it can.
    events_.WaitForClient(call.peer, kClientWait);
    TellWhenNotSetUp();
    hooks_.ApplyNow();
    return {};
}

void UpdateComponent::TellWhenNotSetUp() {
    // Without an update server nothing would ever answer the request: the client is told.
    if (!hooks_.IsSetUp()) events_.Send(ServiceEventKind::UpdatesNotSetUp);
}

SerializedObject UpdateComponent::StopUpdateDownload(const RequestCall&) {
    hooks_.StopDownload();
    return {};
}

SerializedObject UpdateComponent::CheckForUpdates(const RequestCall&) {
    if (std::optional<int32_t> percent = hooks_.RunningProgress()) {
        ServiceUpdateProgressArgument progress;
        progress.Percent = *percent;
        events_.Broadcast(ServiceEvent::MakeUpdateProgress(progress));
    } else {
        TellWhenNotSetUp();
        hooks_.CheckNow();
    }
    return {};
}

SerializedObject UpdateComponent::ReportUpdateFailed(const RequestCall&) {
    BroadcastUpdateFailed();
    return {};
}

SerializedObject UpdateComponent::BroadcastEvent29(const RequestCall&) {
    events_.Send(ServiceEventKind::Event29);
    return {};
}

}  // namespace Velnor::Requests
