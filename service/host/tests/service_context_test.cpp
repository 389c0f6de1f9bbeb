#include "velnor/host/service_assembly.h"

#include "velnor/requests/host_components.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "ipc/envelopes.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "support/quiet_host_services.h"
#include "velnor/install/event_log.h"

namespace {

class ServiceContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-context-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("VELNOR_ROOT", root_.c_str(), 1);
        Velnor::Host::HostServices services = host_test::QuietHostServices();
        services.sha256 = [](std::u16string_view text) { return u"H" + std::u16string(text); };
        context_ = std::make_unique<Velnor::Host::ServiceAssembly>(std::move(services));
        context_->InitPaths();
        context_->InitDatabase();
    }
    void TearDown() override {
        context_.reset();
        ::unsetenv("VELNOR_ROOT");
        std::filesystem::remove_all(root_);
    }

    std::string root_;
    std::unique_ptr<Velnor::Host::ServiceAssembly> context_;
};

TEST_F(ServiceContextTest, StartUpSettingsFromAFreshDatabase) {
    context_->Database().LoadSystemInfo();
    context_->Database().SetFileTypesToBeScanned(u"exe|dll||com");
    context_->Database().SetScanAllRemovableDrivesEnabled(true);
    context_->InitSystemInfo();
    std::shared_ptr<const Velnor::Requests::ServiceOptions> options =
        context_->Components().settings.Options();
    EXPECT_EQ(options->fileTypesToBeScanned,
              (std::vector<std::u16string>{u"EXE", u"DLL", u"", u"COM"}));
    EXPECT_EQ(options->removableMediaScanType, 2);
    EXPECT_EQ(CloudLimitsOf(*context_->Settings().Current()).fileBytes, 5242880);
    Velnor::Requests::SettingsComponent& settings = context_->Components().settings;
    EXPECT_TRUE(settings.IsSettingsPassword(u"9276"));
    EXPECT_FALSE(settings.IsSettingsPassword(u"9277"));
    const platform::identity::DeviceIdentity identity = context_->Components().status.Identity();
    EXPECT_EQ(identity.deviceUniqueId, u"machine-1");
    EXPECT_EQ(context_->Database().GetDeviceUniqueId(), u"machine-1");
    EXPECT_EQ(identity.identifiers.at(1).value, u"Hmachine-1");
    EXPECT_EQ(identity.identifiers.at(0).value, u"");
}

TEST_F(ServiceContextTest, SystemInfoAnswerKeepsPasswordsInTheService) {
    context_->InitSystemInfo();
    context_->AttachRequestDispatcher();
    Velnor::Requests::SettingsComponent& settings = context_->Components().settings;
    settings.SetSettingsPassword(u"secret");
    context_->Components().switches.SwitchNotifications(true);
    ServiceRequest request(ServiceRequestKind::GetSystemInfo);
    SerializedObject reply = context_->HandleRequest({}, {}, SerializeMessage(request));
    BinaryReader reader(reply);
    ServiceResponse response;
    response.Deserialize(reader);
    ASSERT_EQ(response.Kind, ServiceResponseKind::SystemInfo);
    auto info = response.ArgumentAs<ServiceSystemInfoResponse>();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ProgramVersion, 535);
    EXPECT_EQ(info->SettingsPassword, u"");
    EXPECT_EQ(info->ResetPassword, u"");
    EXPECT_TRUE(info->NotificationsDisabled);
    EXPECT_EQ(info->AlertTimeoutCount, 30);
    EXPECT_TRUE(settings.IsSettingsPassword(u"secret"));
    EXPECT_FALSE(settings.IsSettingsPassword(u"9276"));
    // Without an engine no protection judges anything, whatever the switches say.
    EXPECT_FALSE(info->ComputerProtection);
    EXPECT_FALSE(info->WebProtection);
    EXPECT_FALSE(info->ProtectionSwitch3);
}

TEST_F(ServiceContextTest, RequestHandlerIsReplaceableAndFailuresGiveTheEmptyReply) {
    EXPECT_TRUE(context_->HandleRequest({}, {}, SerializedObject("\x01", 1)).Empty());  // malformed
    context_->SetRequestHandler(
        [](const Kestrin::PeerCredentials&, const Kestrin::PeerRights&, const SerializedObject&,
           const Velnor::Host::ServiceAssembly::AfterReply&) -> SerializedObject {
            throw std::runtime_error("boom");
        });
    EXPECT_TRUE(
        context_
            ->HandleRequest({}, {}, SerializeMessage(ServiceRequest(ServiceRequestKind::GetSystemInfo)))
            .Empty());
}

TEST_F(ServiceContextTest, HiddenModeFollowsTheSilentInstallSetting) {
    std::vector<std::string> lines;
    platform::eventlog::SetObserver([&](std::string_view, platform::eventlog::Level,
                                        std::string_view text) { lines.emplace_back(text); });
    Velnor::Database::SettingsStore& settings = context_->Settings();
    settings.SetFlag(Velnor::Database::SettingKey::isSilentInstall, true);
    Velnor::Install::ApplyHiddenMode(settings.Current()->isSilentInstall);
    EXPECT_EQ(platform::registry::ValueExists(Velnor::Install::kSilenceKey, "HiddenMode"), 0);
    settings.SetFlag(Velnor::Database::SettingKey::isSilentInstall, false);
    Velnor::Install::ApplyHiddenMode(settings.Current()->isSilentInstall);
    EXPECT_NE(platform::registry::ValueExists(Velnor::Install::kSilenceKey, "HiddenMode"), 0);
    EXPECT_TRUE(lines.empty());
    Velnor::Install::ApplyHiddenMode(false);
    EXPECT_EQ(lines, std::vector<std::string>{"RegDeleteValueW is failed for hidden mode."});
    platform::eventlog::SetObserver({});
}

}  // namespace
