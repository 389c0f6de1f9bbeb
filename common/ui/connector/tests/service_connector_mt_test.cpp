// ServiceConnector against a scripted service on real sockets: connecting when the service
// comes, requests and replies in order, the broken pipe and the reconnect, and delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/fake_service.h"
#include "ui/connector/service_connector.h"

namespace {

using connector_test::Eventually;
using connector_test::FakeService;

struct Recorder : IServiceEventListener {
    void OnConnectionChanged(bool connected) override {
        if (connected)
            ++connections;
        else
            ++absences;
    }
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override {
        std::lock_guard hold(lock);
        kinds.push_back(kind);
        if (throwOn == kind) throw std::runtime_error("handler failure");
    }
    std::vector<int32_t> Kinds() {
        std::lock_guard hold(lock);
        return kinds;
    }
    std::atomic<int> connections{0};
    std::atomic<int> absences{0};
    std::mutex lock;
    std::vector<int32_t> kinds;
    int32_t throwOn = -1;
};

struct Window : IServiceEventWindow {
    bool IsWindow() const override { return alive; }
    intptr_t SendServiceMessage(uint32_t message, uintptr_t wParam, intptr_t) override {
        std::lock_guard hold(lock);
        messages.emplace_back(message, wParam);
        return 0;
    }
    std::vector<std::pair<uint32_t, uintptr_t>> Messages() {
        std::lock_guard hold(lock);
        return messages;
    }
    bool alive = true;
    std::mutex lock;
    std::vector<std::pair<uint32_t, uintptr_t>> messages;
};

// The reply, or an empty one when none came in time (the result is not read then: the
// worker may still be writing it).
SerializedObject Wait(const Kestrin::Concurrency::Task<SerializedObject>& task) {
    const int woken = Kestrin::Concurrency::WaitHandle::WaitAny(
        {task.Handle()->CompletionEvent()}, std::chrono::seconds(60));
    EXPECT_EQ(woken, 0);
    return woken == 0 && task.Handle()->IsCompleted() ? task.Handle()->Result() : SerializedObject();
}

int32_t KindOf(const SerializedObject& reply) {
    if (reply.Empty()) return -1;
    ServiceResponse response;
    BinaryReader reader(reply);
    response.Deserialize(reader);
    return static_cast<int32_t>(response.Kind);
}

class ServiceConnectorTest : public connector_test::ServiceTest {};

TEST_F(ServiceConnectorTest, ConnectsWhenTheServiceComesAndAnswersInOrder) {
    const std::u16string name = NewPipeName();
    ServiceConnector connector(name);
    Recorder recorder;
    Window window;
    connector.AddConnectionListener(&recorder);
    connector.AddConnectionListener(&window);
    connector.Start();
    // Queued before any connection: sent by the worker of the first one.
    auto early = connector.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo));
    // No service yet: the listeners hear that none is there.
    ASSERT_TRUE(Eventually([&] { return recorder.absences.load() == 1; }));
    EXPECT_TRUE(connector.IsServiceAbsent());

    ServiceGetLogicalDrivesResponse big;
    for (int i = 0; i < 2000; ++i) big.Drives.push_back({u"volume", u"/mnt/some/where", u"l", 0, 1});
    FakeService service(name, [&](const ServiceRequest& request) -> SerializedObject {
        switch (request.Kind) {
            case ServiceRequestKind::GetSystemInfo:
                return connector_test::Reply<ServiceResponseKind::SystemInfo>({});
            case ServiceRequestKind::GetLogicalDrives:
                return ServiceResponse::MakeLogicalDrives(ServiceResponseKind::LogicalDrives, big);
            default:
                return {};  // no response for this kind
        }
    });
    ASSERT_TRUE(Eventually([&] { return recorder.connections.load() == 1; }));
    EXPECT_EQ(KindOf(Wait(early)), 11);

    auto none = connector.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::CheckForUpdates));
    auto large = connector.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetLogicalDrives));
    EXPECT_TRUE(Wait(none).Empty());
    SerializedObject reply = Wait(large);
    EXPECT_GT(reply.Length(), 20480u);
    ServiceResponse response;
    BinaryReader reader(reply);
    response.Deserialize(reader);
    ASSERT_TRUE(response.ArgumentAs<ServiceGetLogicalDrivesResponse>());
    EXPECT_EQ(response.ArgumentAs<ServiceGetLogicalDrivesResponse>()->Drives.size(), 2000u);

    EXPECT_EQ(recorder.connections.load(), 1);
    EXPECT_EQ(recorder.absences.load(), 1);
    EXPECT_FALSE(connector.IsServiceAbsent());
    EXPECT_EQ(window.Messages(), (std::vector<std::pair<uint32_t, uintptr_t>>{{1126, 0}, {1126, 1}}));
    connector.Unsubscribe(&recorder);
    connector.Unsubscribe(&window);
}

// What an attempt finds where no service answers: a socket nobody listens on is no service,
// told at once; one that takes the connection is a service that has not answered yet.
TEST_F(ServiceConnectorTest, ASocketNobodyListensOnIsNoServiceOneThatTakesTheConnectionIs) {
    const struct {
        const char* name;
        ui_testing::UnservedSockets::Kind kind;
        bool absent;
    } cases[] = {{"nobody listens", ui_testing::UnservedSockets::kNobodyListens, true},
                 {"listening, never answering", ui_testing::UnservedSockets::kListening, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string name = NewPipeName();
        ui_testing::UnservedSockets sockets(name, c.kind);
        ASSERT_TRUE(sockets.Made());
        ServiceConnector connector(name);
        Recorder recorder;
        connector.AddConnectionListener(&recorder);
        connector.Start();
        ASSERT_TRUE(Eventually([&] { return recorder.absences.load() + recorder.connections.load() > 0; }));
        EXPECT_EQ(connector.IsServiceAbsent(), c.absent);
        EXPECT_EQ(recorder.absences.load(), c.absent ? 1 : 0);
        EXPECT_EQ(connector.IsConnected(), !c.absent);
        connector.Unsubscribe(&recorder);
    }
}

TEST_F(ServiceConnectorTest, DeliversEventsInOrderPastFailingAndRemovedSubscribers) {
    const std::u16string name = NewPipeName();
    FakeService service(name);
    ServiceConnector connector(name);
    Recorder failing, later;
    Window gone, removed, shown;
    failing.throwOn = 12;
    gone.alive = false;
    connector.Subscribe(12, &failing);
    connector.Subscribe(12, &gone);
    connector.Subscribe(12, &removed);
    connector.Subscribe(12, &shown);
    connector.Subscribe(13, &later);
    connector.Subscribe(13, &later);  // twice: delivered twice
    connector.Unsubscribe(&removed);
    connector.Start();
    ASSERT_TRUE(service.WaitForEventClients(1));
    for (int i = 0; i < 3; ++i) {
        service.Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::NotificationsDisabled));
    }
    service.Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::NotificationsEnabled));
    ASSERT_TRUE(Eventually([&] { return later.Kinds().size() == 2; }));
    EXPECT_EQ(failing.Kinds(), (std::vector<int32_t>{12, 12, 12}));
    EXPECT_EQ(shown.Messages().size(), 3u);
    EXPECT_EQ(shown.Messages()[0], (std::pair<uint32_t, uintptr_t>{1125, 12}));
    EXPECT_TRUE(gone.Messages().empty());
    EXPECT_TRUE(removed.Messages().empty());
    connector.Unsubscribe(&failing);
    connector.Unsubscribe(&later);
    connector.Unsubscribe(&shown);
    connector.Unsubscribe(&gone);
}

// A restart of the service: the broken pipes are reported (once per client at most: a
// client replaced by the reconnect before it noticed reports nothing), requests queued
// meanwhile complete rather than wait forever, and the connection comes back once.
TEST_F(ServiceConnectorTest, ServiceRestartBreaksBothPipesAndReconnects) {
    const std::u16string name = NewPipeName();
    auto service = std::make_unique<FakeService>(name);
    ServiceConnector connector(name);
    struct Reconnecting : Recorder {
        ServiceConnector* connector = nullptr;
        void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override {
            Recorder::OnServiceEvent(kind, argument);
            if (kind == 35) connector->Reconnect();
        }
    } recorder;
    recorder.connector = &connector;
    connector.Subscribe(35, &recorder);
    connector.AddConnectionListener(&recorder);
    connector.Start();
    ASSERT_TRUE(Eventually([&] { return recorder.connections.load() == 1; }));

    service->Stop();
    ASSERT_TRUE(Eventually([&] { return !recorder.Kinds().empty(); }));
    auto queued = connector.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo));
    service->SetAnswer([](const ServiceRequest&) {
        return connector_test::Reply<ServiceResponseKind::SystemInfo>({});
    });
    service->Restart();
    ASSERT_TRUE(Eventually([&] { return recorder.connections.load() >= 2; }));
    // Sent by the new connection, or dropped by a reconnect: either way it completes.
    Wait(queued);
    EXPECT_TRUE(Eventually([&] {
        auto after =
            connector.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo));
        return KindOf(Wait(after)) == 11;
    }));
    connector.Unsubscribe(&recorder);
}

}  // namespace
