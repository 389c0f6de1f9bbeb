// The dialog base and the Qt bridge against a scripted service over the real pipes: replies
// and events reach the user-interface thread in order, a closed dialog is never touched,
// and a dropped request still completes.
#include <gtest/gtest.h>

#include <QPointer>
#include <QThread>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ui/qt/gui_dialog.h"
#include "ui/testing/offscreen_app.h"

namespace {

using Kestrin::UI::GuiDialog;
using Kestrin::UI::ServiceEventBridge;
using ui_testing::PumpUntil;

std::u16string NewPipeName() {
    static int counter = 0;
    return u"\\\\.\\pipe\\uitest" + QString::number(++counter).toStdU16String();
}

SerializedObject ScanTaskReply(int64_t id) {
    ServiceScanTaskResponse reply;
    reply.TaskId = id;
    return ServiceResponse::Make<ServiceResponseKind::ScanTask>(reply);
}

class RecordingDialog : public GuiDialog {
  public:
    using GuiDialog::GuiDialog;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override {
        on_ui_thread = on_ui_thread && QThread::currentThread() == qApp->thread();
        kinds.push_back(kind);
        if (auto* end = dynamic_cast<ServiceFileEndEventArgument*>(argument))
            paths.push_back(QString::fromStdU16String(end->Path));
    }
    std::vector<int32_t> kinds;
    QStringList paths;
    bool on_ui_thread = true;
};

// A listener on the connector itself, beside the bridge.
class CountingListener : public IServiceEventListener {
  public:
    void OnConnectionChanged(bool) override {}
    void OnServiceEvent(const int32_t&, IServiceEventArgument*) override { ++count; }
    std::atomic<int> count{0};
};

class GuiDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_testing::OffscreenApp();
        service_ = std::make_unique<ui_testing::ScriptedService>(name_);
        connector_ = std::make_unique<ServiceConnector>(name_);
        bridge_ = std::make_unique<ServiceEventBridge>(*connector_);
    }
    void TearDown() override {
        bridge_.reset();
        connector_.reset();
        service_.reset();
    }
    void Connect() {
        connector_->Start();
        ASSERT_TRUE(PumpUntil([&] { return connector_->IsConnected(); }));
        ASSERT_TRUE(service_->WaitForEventClients(1));
    }

    ui_testing::ScopedRoot root_;
    std::u16string name_ = NewPipeName();
    std::unique_ptr<ui_testing::ScriptedService> service_;
    std::unique_ptr<ServiceConnector> connector_;
    std::unique_ptr<ServiceEventBridge> bridge_;
};

TEST_F(GuiDialogTest, RepliesRunOnTheUiThreadInOrderAndLateContinuationsStillRun) {
    service_->Answer(ServiceRequestKind::QuickScan, ScanTaskReply(7));
    service_->Answer(ServiceRequestKind::FullScan, ScanTaskReply(8));
    Connect();
    GuiDialog dialog(*bridge_, 186);
    std::vector<int64_t> order;
    bool on_ui_thread = true;
    auto record = [&](const ServiceResponse& reply) {
        on_ui_thread = on_ui_thread && QThread::currentThread() == qApp->thread();
        auto task = reply.ArgumentAs<ServiceScanTaskResponse>();
        order.push_back(task ? task->TaskId : -1);
    };
    auto first = dialog.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::QuickScan));
    auto second = dialog.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::FullScan));
    first->Then(record);
    second->Then(record);
    ASSERT_TRUE(PumpUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int64_t>{7, 8}));
    EXPECT_TRUE(on_ui_thread);

    // Attached after completion: runs at once, with the same reply.
    first->Then(record);
    EXPECT_EQ(order, (std::vector<int64_t>{7, 8, 7}));
}

TEST_F(GuiDialogTest, DroppedAndUnansweredRequestsCompleteEmpty) {
    // Not connected: the request waits in the queue until the reconnect drops it.
    GuiDialog dialog(*bridge_, 175);
    auto dropped = dialog.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::QuickScan));
    bool ran = false;
    dropped->Then([&](const ServiceResponse& reply) { ran = reply.Kind == ServiceResponseKind{0}; });
    connector_->Reconnect();
    ASSERT_TRUE(PumpUntil([&] { return dropped->IsCompleted(); }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(dropped->IsEmpty());

    // A kind the service answers with nothing.
    ASSERT_TRUE(PumpUntil([&] { return connector_->IsConnected(); }));
    auto unanswered = dialog.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::CheckForUpdates));
    ASSERT_TRUE(PumpUntil([&] { return unanswered->IsCompleted(); }));
    EXPECT_TRUE(unanswered->IsEmpty());
}

TEST_F(GuiDialogTest, AClosedDialogIsNeverTouched) {
    service_->Answer(ServiceRequestKind::QuickScan, ScanTaskReply(1));
    Connect();
    auto* dialog = new RecordingDialog(*bridge_, 186);
    dialog->SubscribeEvent(static_cast<int32_t>(ServiceEventKind::FileEnd));
    bool ran = false;
    dialog->SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::QuickScan))
        ->Then([&ran, dialog](const ServiceResponse&) {
            (void)dialog->objectName();  // a use after free here is what the guard prevents
            ran = true;
        });
    service_->PlayScan(5, 4, {u"/a"});
    // Closed before any reply or event was handled on the user-interface thread.
    delete dialog;
    // A second dialog sees the next reply, so the first one's would have come by now.
    GuiDialog probe(*bridge_, 175);
    auto later = probe.SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::QuickScan));
    ASSERT_TRUE(PumpUntil([&] { return later->IsCompleted(); }));
    EXPECT_FALSE(ran);
}

TEST_F(GuiDialogTest, EventsOfSubscribedKindsOnlyInOrderWithoutHoldingTheEventQueue) {
    Connect();
    RecordingDialog dialog(*bridge_, 181);
    dialog.SubscribeEvent(static_cast<int32_t>(ServiceEventKind::TaskBegin));
    dialog.SubscribeEvent(static_cast<int32_t>(ServiceEventKind::FileEnd));
    dialog.SubscribeEvent(static_cast<int32_t>(ServiceEventKind::FileEnd));  // still once
    dialog.SubscribeEvent(static_cast<int32_t>(ServiceEventKind::TaskEnd));
    CountingListener listener;
    connector_->Subscribe(static_cast<int32_t>(ServiceEventKind::TaskEnd), &listener);

    service_->PlayScan(9, 1, {u"/x", u"/y|z", u"/w"}, {u"/y|z"});
    service_->PlayUpdateProgress({10, 50});
    // The user-interface thread is not running its loop, yet the connector's queue moves
    // on: the bridge only posts.
    ASSERT_TRUE(ui_testing::Eventually([&] { return listener.count == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return dialog.kinds.size() == 5; }));
    EXPECT_EQ(dialog.kinds, (std::vector<int32_t>{1, 4, 4, 4, 2}));
    EXPECT_EQ(dialog.paths, (QStringList{"/x", "/y|z", "/w"}));
    EXPECT_TRUE(dialog.on_ui_thread);
    connector_->Unsubscribe(&listener);
}

}  // namespace
