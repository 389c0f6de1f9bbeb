// The context's copy of the service state against a scripted service over the real pipes:
// what a connection asks for, what each event changes, and the reconnect after the service
// went away.
#include <gtest/gtest.h>

#include <memory>

#include "gui/gui_context.h"
#include "ui/testing/offscreen_app.h"

namespace {

using Velnor::Gui::GuiContext;
using Velnor::Gui::ServiceState;
using ui_testing::PumpUntil;

SerializedObject SystemInfo(int32_t build, bool computer, bool web, bool mail) {
    ServiceSystemInfoResponse info;
    info.ProgramVersion = build;
    info.DatabaseVersion = 77;
    info.SettingsPassword = u"secret";
    info.ReservedDate1 = 1700000000;
    info.NotificationsDisabled = true;
    info.ComputerProtection = computer;
    info.WebProtection = web;
    info.ProtectionSwitch3 = mail;
    info.RemovableDeviceProtection = true;
    return ServiceResponse::MakeSystemInfo(info);
}

class GuiContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_testing::OffscreenApp();
        service_ = std::make_unique<ui_testing::ScriptedService>(u"\\\\.\\pipe\\guicontext");
        service_->Answer(ServiceRequestKind::GetSystemInfo, SystemInfo(4100, true, true, true));
        connector_ = std::make_unique<ServiceConnector>(u"\\\\.\\pipe\\guicontext");
        bridge_ = std::make_unique<Kestrin::UI::ServiceEventBridge>(*connector_);
        context_ = std::make_unique<GuiContext>(*bridge_, nullptr);
        QObject::connect(context_.get(), &GuiContext::systemInfoArrived, [this] { ++infos_; });
    }
    void TearDown() override {
        context_.reset();
        bridge_.reset();
        connector_.reset();
        service_.reset();
    }
    void Connect() {
        connector_->Start();
        ASSERT_TRUE(PumpUntil([&] { return infos_ == 1; }));
        ASSERT_TRUE(service_->WaitForEventClients(1));
    }
    // Plays the events and waits until the context has taken each of them.
    void Play(std::initializer_list<ServiceEventKind> kinds) {
        int changes = 0;
        auto connection = QObject::connect(context_.get(), &GuiContext::stateChanged,
                                           [&] { ++changes; });
        for (ServiceEventKind kind : kinds) {
            service_->Broadcast(
                kind == ServiceEventKind::UpdateApplied
                    ? ServiceEvent::Make<ServiceEventKind::UpdateApplied>(ServiceUpdateEventArguments{})
                    : ServiceEvent::MakeSimple(kind));
        }
        ASSERT_TRUE(PumpUntil([&] { return changes == static_cast<int>(kinds.size()); }));
        QObject::disconnect(connection);
    }

    ui_testing::ScopedRoot root_;
    std::unique_ptr<ui_testing::ScriptedService> service_;
    std::unique_ptr<ServiceConnector> connector_;
    std::unique_ptr<Kestrin::UI::ServiceEventBridge> bridge_;
    std::unique_ptr<GuiContext> context_;
    int infos_ = 0;
};

TEST_F(GuiContextTest, StartValuesWithoutTheService) {
    const ServiceState& state = context_->State();
    EXPECT_TRUE(state.ComputerProtection && state.WebProtection && state.ProtectionSwitch3);
    EXPECT_FALSE(state.NotificationsDisabled || state.UpdateAvailable);
    EXPECT_EQ(context_->FormatDateTime(), "");
    EXPECT_FALSE(context_->IsConnected());
}

TEST_F(GuiContextTest, AConnectionAsksForAnUpdateCheckAndTheSystemInformation) {
    Connect();
    EXPECT_EQ(service_->Requests(ServiceRequestKind::CheckForUpdates).size(), 1u);
    const ServiceState& state = context_->State();
    EXPECT_TRUE(context_->IsConnected());
    EXPECT_EQ(state.BuildNumber, 4100);
    EXPECT_EQ(state.VersionNumber, 77);
    EXPECT_EQ(state.UpdateTime, 1700000000);
    EXPECT_TRUE(state.NotificationsDisabled);
    EXPECT_TRUE(state.RemovableDeviceProtection);
    EXPECT_FALSE(context_->FormatDateTime().isEmpty());
}

TEST_F(GuiContextTest, EventsChangeTheSwitchesTheyName) {
    Connect();
    const ServiceState& state = context_->State();
    struct Step {
        std::initializer_list<ServiceEventKind> events;
        bool computer, web, mail, notifications_disabled, update;
    };
    using K = ServiceEventKind;
    const Step steps[] = {
        {{K::ProtectionSwitch3Disabled, K::AllProtectionEnabled}, true, true, true, true, false},
        {{K::ProtectionSwitch3Disabled}, true, true, false, true, false},
        {{K::WebProtectionDisabled}, true, false, false, true, false},
        {{K::ProtectionSwitch3Enabled}, true, false, true, true, false},
        {{K::AllProtectionDisabled}, false, false, false, true, false},
        {{K::WebProtectionEnabled, K::NotificationsEnabled}, false, true, false, false, false},
        {{K::UpdateAvailable}, false, true, false, false, true},
        {{K::UpdateApplied, K::NotificationsDisabled}, false, true, false, true, false},
        {{K::UpdateAvailable, K::NoUpdate}, false, true, false, true, false},
    };
    int n = 0;
    for (const Step& step : steps) {
        Play(step.events);
        EXPECT_EQ(state.ComputerProtection, step.computer) << "step " << n;
        EXPECT_EQ(state.WebProtection, step.web) << "step " << n;
        EXPECT_EQ(state.ProtectionSwitch3, step.mail) << "step " << n;
        EXPECT_EQ(state.NotificationsDisabled, step.notifications_disabled) << "step " << n;
        EXPECT_EQ(state.UpdateAvailable, step.update) << "step " << n;
        ++n;
    }
}

TEST_F(GuiContextTest, ReconnectsAfterTheServiceRestartedAndTakesItsStateAgain) {
    Connect();
    Play({ServiceEventKind::AllProtectionDisabled});
    EXPECT_FALSE(context_->State().ComputerProtection);
    service_->Stop();
    ASSERT_TRUE(PumpUntil([&] { return !context_->IsConnected(); }));
    service_->Answer(ServiceRequestKind::GetSystemInfo, SystemInfo(4200, true, false, true));
    service_->Restart();
    ASSERT_TRUE(PumpUntil([&] { return infos_ == 2; }));
    EXPECT_TRUE(context_->IsConnected());
    EXPECT_EQ(context_->State().BuildNumber, 4200);
    EXPECT_TRUE(context_->State().ComputerProtection);
    EXPECT_FALSE(context_->State().WebProtection);
}

TEST_F(GuiContextTest, APasswordIsCheckedByTheService) {
    service_->Answer(ServiceRequestKind::VerifySettingsPassword, [](const ServiceRequest& request) {
        auto typed = request.ArgumentAs<ServiceUserPassword>();
        ServiceVerifySettingsPasswordResponse answer;
        answer.IsValid = typed && typed->Password == u"right";
        return ServiceResponse::Make<ServiceResponseKind::VerifySettingsPassword>(answer);
    });
    Connect();
    int accepted = 0, done = 0;
    for (const char* typed : {"right", "wrong", ""}) {
        context_->VerifySettingsPassword(typed, nullptr)->Then([&](const ServiceResponse& reply) {
            accepted += GuiContext::PasswordAccepted(reply);
            ++done;
        });
    }
    ASSERT_TRUE(PumpUntil([&] { return done == 3; }));
    EXPECT_EQ(accepted, 1);
}

}  // namespace
