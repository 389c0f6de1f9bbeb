#include "gui/gui_context.h"

namespace Velnor::Gui {

GuiContext::GuiContext(Kestrin::UI::ServiceEventBridge& bridge,
                       std::shared_ptr<Kestrin::UI::ResourceHandle> resources, QObject* parent)
    : QObject(parent), bridge_(bridge), resources_(std::move(resources)), cache_(bridge) {
    if (!resources_) resources_ = std::make_shared<Kestrin::UI::ResourceHandle>();
    connect(&cache_, &Kestrin::UI::ServiceStateCache::stateChanged, this, &GuiContext::stateChanged);
    connect(&cache_, &Kestrin::UI::ServiceStateCache::systemInfoArrived, this,
            &GuiContext::systemInfoArrived);
}

GuiContext::~GuiContext() = default;

QString GuiContext::FormatDateTime() const {
    return Kestrin::UI::FormatLocalDateTime(State().UpdateTime);
}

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
