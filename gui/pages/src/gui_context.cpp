#include "gui/gui_context.h"

namespace Velnor::Gui {

GuiContext::GuiContext(Kestrin::UI::ServiceEventBridge& bridge,
                       std::shared_ptr<Kestrin::UI::ResourceHandle> resources, QObject* parent)
    : QObject(parent), bridge_(bridge), resources_(std::move(resources)), cache_(bridge) {
    if (!resources_) resources_ = std::make_shared<Kestrin::UI::ResourceHandle>();
    connect(&cache_, &Kestrin::UI::ServiceStateCache::stateChanged, this, [this] {
        // The windows hear of a change of presence before the state's other news.
        if (IsReported() != reported_) {
            reported_ = IsReported();
            emit reportedChanged(reported_);
        }
        emit stateChanged();
    });
    connect(&cache_, &Kestrin::UI::ServiceStateCache::systemInfoArrived, this,
            &GuiContext::systemInfoArrived);
}

GuiContext::~GuiContext() = default;

QString GuiContext::FormatDateTime() const {
    // The date the cache keeps from the last connection may no longer hold.
    if (!IsReported()) return {};
    return Kestrin::UI::FormatLocalDateTime(State().UpdateTime);
}

QString GuiContext::NotConnectedText() const { return resources_->LoadString(kNotConnectedText); }

Kestrin::UI::PendingResponsePtr GuiContext::VerifySettingsPassword(const QString& typed,
                                                                   QObject* guard) {
    ServiceUserPassword password;
    password.Password = typed.toStdU16String();
    return bridge_.SendRequest(
        ServiceRequest::Make<ServiceRequestKind::VerifySettingsPassword>(password), guard);
}

bool GuiContext::PasswordAccepted(const ServiceResponse& reply) {
    auto answer = reply.ArgumentAs<ServiceVerifySettingsPasswordResponse>();
    return answer && answer->IsValid;
}

}  // namespace Velnor::Gui
