// The context against a scripted service over the real pipes: a typed settings password is
// judged by the service, never by the window. (The service state it draws from is the
// ServiceStateCache's, tested in common/ui.)
#include <gtest/gtest.h>

#include <memory>

#include "gui/gui_context.h"
#include "ui/testing/offscreen_app.h"

namespace {

using Velnor::Gui::GuiContext;
using ui_testing::PumpUntil;

TEST(GuiContextTest, APasswordIsCheckedByTheService) {
    ui_testing::OffscreenApp();
    ui_testing::ScopedRoot root;
    ui_testing::ScriptedService service(u"\\\\.\\pipe\\guicontext");
    service.Answer(ServiceRequestKind::VerifySettingsPassword, [](const ServiceRequest& request) {
        auto typed = request.ArgumentAs<ServiceUserPassword>();
        ServiceVerifySettingsPasswordResponse answer;
        answer.IsValid = typed && typed->Password == u"right";
        return ServiceResponse::Make<ServiceResponseKind::VerifySettingsPassword>(answer);
    });
    ServiceConnector connector(u"\\\\.\\pipe\\guicontext");
    Kestrin::UI::ServiceEventBridge bridge(connector);
    GuiContext context(bridge, nullptr);
    connector.Start();
    ASSERT_TRUE(PumpUntil([&] { return context.IsConnected(); }));
    int accepted = 0, done = 0;
    for (const char* typed : {"right", "wrong", ""}) {
        context.VerifySettingsPassword(typed, nullptr)->Then([&](const ServiceResponse& reply) {
            accepted += GuiContext::PasswordAccepted(reply);
            ++done;
        });
    }
    ASSERT_TRUE(PumpUntil([&] { return done == 3; }));
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(service.Requests(ServiceRequestKind::VerifySettingsPassword).size(), 3u);
}

}  // namespace
