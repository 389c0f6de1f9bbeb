// Settings, options and the state the service reports, through the handler table.
#include <atomic>
#include <thread>

#include "velnor/requests/guess_delay.h"
#include "velnor/database/settings_store.h"
#include "support/dispatcher_fixture.h"

namespace {

using namespace dispatcher_fixture;

TEST_F(DispatcherTest, DefaultScanSettingsLeaveWebAndMailProtectionAlone) {
    Ask(ServiceRequest::MakeSimple(RK::DisableAllProtectionNotify));
    Ask(ServiceRequest::MakeSimple(RK::SaveScanSettings));
    EXPECT_TRUE(Parts().switches.RealTime());
    EXPECT_FALSE(Parts().switches.Web());
    EXPECT_FALSE(Parts().switches.Mail());
    EXPECT_EQ(Parts().settings.Options()->updatePeriod, 1);
    EXPECT_TRUE(Parts().settings.Options()->autoUpdateEnabled);
    auto verdict = Ask(ServiceRequest::Make<RK::ScanEmailSender>(ServiceScanEmailSenderRequest{}));
    EXPECT_TRUE(verdict.Empty());  // mail protection off
    bool stored = false;
    for (const Velnor::Database::GlobalSetting& row : Db().GetGlobalSettings()) {
        stored = stored || (row.Key == u"removableMediaScanType" && row.Value == u"4");
    }
    EXPECT_TRUE(stored);
}

TEST_F(DispatcherTest, AReaderKeepsTheSnapshotItTookWhileAChangeIsSwappedIn) {
    std::shared_ptr<const Velnor::Requests::ServiceOptions> before = Parts().settings.Options();
    ServiceFileTypesToBeScanned types;
    types.FileTypesToBeScanned = u"exe|dll";
    Ask(ServiceRequest::Make<RK::SetFileTypesToBeScanned>(types));
    EXPECT_TRUE(before->fileTypesText.empty());
    EXPECT_EQ(Parts().settings.Options()->fileTypesToBeScanned,
              (std::vector<std::u16string>{u"EXE", u"DLL"}));
    auto answer = Response<ServiceFileTypesToBeScanned>(
        ServiceRequest::MakeSimple(RK::GetFileTypesToBeScanned));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->FileTypesToBeScanned, u"EXE|DLL");
}

TEST_F(DispatcherTest, AProtectionIsReportedOnOnlyWhileItJudgesSomething) {
    auto info = [&] {
        auto answer =
            Response<ServiceSystemInfoResponse>(ServiceRequest::MakeSimple(RK::GetSystemInfo));
        EXPECT_TRUE(answer);
        return answer ? *answer : ServiceSystemInfoResponse{};
    };
    ServiceSystemInfoResponse running = info();
    EXPECT_TRUE(running.ComputerProtection);
    EXPECT_TRUE(running.WebProtection);
    EXPECT_TRUE(running.ProtectionSwitch3);
    EXPECT_TRUE(Parts().status.ComputerProtectionOn());

    // The daemons gone: the switches keep their values, the service reports them off.
    *daemonsRunning_ = false;
    ServiceSystemInfoResponse absent = info();
    EXPECT_FALSE(absent.ComputerProtection);
    EXPECT_FALSE(absent.WebProtection);
    EXPECT_TRUE(absent.ProtectionSwitch3);  // mail protection needs no daemon
    EXPECT_TRUE(AllSwitchesOn());
    *daemonsRunning_ = true;

    // The daemons run, but real-time protection is not the filter's client, or no packet
    // thread judges: each protection is off on its own.
    protection_->filesJudged = false;
    EXPECT_FALSE(info().ComputerProtection);
    EXPECT_TRUE(info().WebProtection);
    protection_->filesJudged = true;
    protection_->packetsJudged = false;
    EXPECT_FALSE(info().WebProtection);
    EXPECT_TRUE(info().ComputerProtection);
    protection_->packetsJudged = true;

    // A switch that is off is reported off; web protection judges packets only while the
    // computer-protection switch is on too.
    Ask(ServiceRequest::MakeSimple(RK::DisableWebProtection));
    EXPECT_FALSE(info().WebProtection);
    EXPECT_TRUE(info().ComputerProtection);
    Ask(ServiceRequest::MakeSimple(RK::DisableAllProtection));
    Ask(ServiceRequest::MakeSimple(RK::EnableWebProtection));
    ASSERT_TRUE(Parts().switches.Web());
    EXPECT_FALSE(info().WebProtection);
    EXPECT_FALSE(info().ComputerProtection);
    EXPECT_FALSE(info().ProtectionSwitch3);
}

}  // namespace

namespace {

TEST(GuessDelayTest, FailedGuessesSlowTheirUserAlone) {
    Velnor::Requests::GuessDelay delay(std::chrono::milliseconds(2000));
    EXPECT_FALSE(delay.Check(1000, [] { return false; }));  // the first guess is not delayed
    std::atomic<bool> answered{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread second([&] {
        delay.Check(1000, [] { return false; });
        answered = true;
    });
    // Another user is answered while the guessing user waits its turn.
    EXPECT_TRUE(delay.Check(1001, [] { return true; }));
    EXPECT_FALSE(answered.load());
    second.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

// Real-time protection waits for no timer to learn of another cloud server.
TEST_F(DispatcherTest, AStoredCloudServerIsToldToTheProtectionsAndNoOtherSettingIs) {
    context_->Settings().SetText(Velnor::Database::SettingKey::cloudServer, u"https://cloud.test");
    EXPECT_EQ(protection_->cloudSettingsChanged, 1);
    context_->Settings().SetText(Velnor::Database::SettingKey::cloudServer, u"https://cloud.test");
    context_->Settings().SetText(Velnor::Database::SettingKey::updateServers,
                                 u"https://updates.test");
    EXPECT_EQ(protection_->cloudSettingsChanged, 1);
    context_->Settings().SetText(Velnor::Database::SettingKey::cloudServer, u"");
    EXPECT_EQ(protection_->cloudSettingsChanged, 2);
}

}  // namespace
