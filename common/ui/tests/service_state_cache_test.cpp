// The desktop programs' copy of the service state against a scripted service over the real
// pipes: what a connection asks for, what each event changes, that nothing reads as on
// before the service reported it or once the connection broke, that a reply older than a
// switch event never overrides it, and the reconnect after the service came back.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "ui/qt/service_state_cache.h"
#include "ui/testing/offscreen_app.h"

namespace {

using Kestrin::UI::ServiceState;
using Kestrin::UI::ServiceStateCache;
using ui_testing::PumpUntil;

ServiceSystemInfoResponse Info(int32_t build, bool computer, bool web, bool mail) {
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
    info.AlertTimeoutCount = 0;
    return info;
}
SerializedObject SystemInfo(int32_t build, bool computer, bool web, bool mail) {
    return ServiceResponse::MakeSystemInfo(Info(build, computer, web, mail));
}

class ServiceStateCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_testing::OffscreenApp();
        service_ = std::make_unique<ui_testing::ScriptedService>(u"\\\\.\\pipe\\statecache");
        service_->Answer(ServiceRequestKind::GetSystemInfo, SystemInfo(4100, true, true, true));
        connector_ = std::make_unique<ServiceConnector>(u"\\\\.\\pipe\\statecache");
        bridge_ = std::make_unique<Kestrin::UI::ServiceEventBridge>(*connector_);
        cache_ = std::make_unique<ServiceStateCache>(*bridge_);
        QObject::connect(cache_.get(), &ServiceStateCache::systemInfoArrived, [this] { ++infos_; });
    }
    void TearDown() override {
        cache_.reset();
        bridge_.reset();
        connector_.reset();
        service_.reset();
    }
    void Connect() {
        connector_->Start();
        ASSERT_TRUE(PumpUntil([&] { return infos_ == 1; }));
        ASSERT_TRUE(service_->WaitForEventClients(1));
    }
    // Plays the events and waits until the cache has taken each of them.
    void Play(std::initializer_list<SerializedObject> events) {
        int changes = 0;
        auto connection = QObject::connect(cache_.get(), &ServiceStateCache::stateChanged,
                                           [&] { ++changes; });
        for (const SerializedObject& event : events) service_->Broadcast(event);
        ASSERT_TRUE(PumpUntil([&] { return changes == static_cast<int>(events.size()); }));
        QObject::disconnect(connection);
    }
    void Play(std::initializer_list<ServiceEventKind> kinds) {
        for (ServiceEventKind kind : kinds) Play({ServiceEvent::MakeSimple(kind)});
    }

    ui_testing::ScopedRoot root_;
    std::unique_ptr<ui_testing::ScriptedService> service_;
    std::unique_ptr<ServiceConnector> connector_;
    std::unique_ptr<Kestrin::UI::ServiceEventBridge> bridge_;
    std::unique_ptr<ServiceStateCache> cache_;
    int infos_ = 0;
};

TEST_F(ServiceStateCacheTest, NothingIsOnBeforeTheServiceReportedIt) {
    EXPECT_FALSE(cache_->IsConnected());
    EXPECT_FALSE(cache_->IsReported());
    EXPECT_FALSE(cache_->State().AllProtectionOn());
    EXPECT_FALSE(cache_->State().ComputerProtection || cache_->State().WebProtection ||
                 cache_->State().ProtectionSwitch3);
    EXPECT_EQ(Kestrin::UI::FormatLocalDateTime(cache_->State().UpdateTime), "");
}

TEST_F(ServiceStateCacheTest, AConnectionAsksForAnUpdateCheckAndTheSystemInformation) {
    Connect();
    EXPECT_EQ(service_->Requests(ServiceRequestKind::CheckForUpdates).size(), 1u);
    const ServiceState& state = cache_->State();
    EXPECT_TRUE(cache_->IsReported());
    EXPECT_TRUE(state.AllProtectionOn());
    EXPECT_EQ(state.BuildNumber, 4100);
    EXPECT_EQ(state.VersionNumber, 77);
    EXPECT_EQ(state.UpdateTime, 1700000000);
    EXPECT_TRUE(state.NotificationsDisabled);
    EXPECT_TRUE(state.RemovableDeviceProtection);
    EXPECT_EQ(state.AlertTimeoutCount, 0);
    EXPECT_FALSE(Kestrin::UI::FormatLocalDateTime(state.UpdateTime).isEmpty());
    ASSERT_TRUE(cache_->SystemInfo());
    EXPECT_TRUE(cache_->SystemInfo()->SettingsPassword.empty()) << "a password was kept";
}

TEST_F(ServiceStateCacheTest, EventsChangeWhatTheyName) {
    Connect();
    const ServiceState& state = cache_->State();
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
        {{K::NotificationsDisabled, K::NoUpdate}, false, true, false, true, false},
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
    // An applied update brings its versions and its set's date; the alert count its own
    // event.
    ServiceUpdateEventArguments applied;
    applied.ProgramVersion = 4200;
    applied.DatabaseVersion = 78;
    applied.DatabaseDate = 1800000000;
    ServiceGetTimerCountLimit limit;
    limit.Limit = 30;
    Play({ServiceEvent::MakeSimple(K::UpdateAvailable),
          ServiceEvent::Make<K::UpdateApplied>(applied),
          ServiceEvent::Make<K::AlertTimeoutLimit>(limit)});
    EXPECT_FALSE(state.UpdateAvailable);
    EXPECT_EQ(state.BuildNumber, 4200);
    EXPECT_EQ(state.VersionNumber, 78);
    EXPECT_EQ(state.UpdateTime, 1800000000);
    EXPECT_EQ(state.AlertTimeoutCount, 30);
}

TEST_F(ServiceStateCacheTest, AReplyOlderThanASwitchEventDoesNotOverrideIt) {
    // The first answer is made, then the event goes out, then the answer: the event is the
    // newer news. The service's state from then on has notifications off.
    std::promise<void> event_taken;
    auto taken = event_taken.get_future().share();
    int asked = 0;
    service_->Answer(ServiceRequestKind::GetSystemInfo, [&, taken](const ServiceRequest&) {
        if (++asked > 1) return SystemInfo(4100, true, true, true);
        ServiceSystemInfoResponse before = Info(4100, true, true, true);
        before.NotificationsDisabled = false;
        service_->Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::NotificationsDisabled));
        taken.wait_for(std::chrono::seconds(20));
        return ServiceResponse::MakeSystemInfo(before);
    });
    bool told = false;
    QObject::connect(cache_.get(), &ServiceStateCache::stateChanged, [&] {
        if (!told && cache_->State().NotificationsDisabled) {
            told = true;
            event_taken.set_value();
        }
    });
    connector_->Start();
    ASSERT_TRUE(PumpUntil([&] { return infos_ == 1; }));
    EXPECT_EQ(asked, 2) << "the older reply was not followed by a new question";
    EXPECT_TRUE(cache_->State().NotificationsDisabled);
}

TEST_F(ServiceStateCacheTest, ALostConnectionReadsOffUntilTheServiceReportsAgain) {
    Connect();
    EXPECT_TRUE(cache_->State().AllProtectionOn());
    service_->Stop();
    ASSERT_TRUE(PumpUntil([&] { return !cache_->IsConnected(); }));
    EXPECT_FALSE(cache_->IsReported());
    EXPECT_FALSE(cache_->State().ComputerProtection || cache_->State().WebProtection ||
                 cache_->State().ProtectionSwitch3);
    EXPECT_FALSE(cache_->SystemInfo());
    service_->Answer(ServiceRequestKind::GetSystemInfo, SystemInfo(4200, true, false, true));
    service_->Restart();
    ASSERT_TRUE(PumpUntil([&] { return infos_ == 2; }));
    EXPECT_TRUE(cache_->IsReported());
    EXPECT_EQ(cache_->State().BuildNumber, 4200);
    EXPECT_TRUE(cache_->State().ComputerProtection);
    EXPECT_FALSE(cache_->State().WebProtection);
    EXPECT_EQ(service_->Requests(ServiceRequestKind::CheckForUpdates).size(), 2u);
}

}  // namespace
