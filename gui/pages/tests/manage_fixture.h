// The ground of the managing pages' tests: a scripted service on its own pipe name, a
// connector and bridge to it, the resource library of the build, and prompts that answer
// from the test.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>

#include <deque>
#include <memory>

#include "gui/pages/manage_common.h"
#include "ui/qt/resource_handle.h"
#include "ui/qt/service_bridge.h"
#include "ui/testing/offscreen_app.h"

namespace manage_test {

struct EventProbe : QObject, Kestrin::UI::ServiceEventReceiver {
    void OnServiceEvent(const int32_t&, IServiceEventArgument*) override { ++seen; }
    int seen = 0;
};

class ManagePageTest : public ::testing::Test {
  protected:
    static constexpr char16_t kPipe[] = u"\\\\.\\pipe\\uimanagetest";

    void SetUp() override {
        ui_testing::OffscreenApp();
        service_ = std::make_unique<ui_testing::ScriptedService>(kPipe);
        connector_ = std::make_unique<ServiceConnector>(kPipe);
        bridge_ = std::make_unique<Kestrin::UI::ServiceEventBridge>(*connector_);
        resources_ = Kestrin::UI::ResourceHandle::Load(QString(VELNOR_BIN_DIR) +
                                                       "/libVelnor.Gui.Resource.so");
        bridge_->Subscribe(static_cast<int32_t>(ServiceEventKind::Event29), &probe_);
        bool connected = false;
        QObject::connect(bridge_.get(), &Kestrin::UI::ServiceEventBridge::connectionChanged,
                         [&connected](bool on) { connected = connected || on; });
        connector_->Start();
        ASSERT_TRUE(ui_testing::PumpUntil([&] { return connected; }));
        ASSERT_TRUE(service_->WaitForEventClients(1));
    }
    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        bridge_->Unsubscribe(&probe_);
        bridge_.reset();
        connector_.reset();
        service_.reset();
    }

    // Plays the events, then one only the probe follows, and waits for it: events reach the
    // user-interface thread in order, so every event before it has been handled.
    void Play(std::initializer_list<SerializedObject> events) {
        for (const auto& event : events) service_->Broadcast(event);
        const int before = probe_.seen;
        service_->Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::Event29));
        ASSERT_TRUE(ui_testing::PumpUntil([&] { return probe_.seen > before; }));
    }
    std::vector<ServiceRequest> Sent(ServiceRequestKind kind, size_t count) {
        EXPECT_TRUE(service_->WaitForRequests(kind, count));
        return service_->Requests(kind);
    }
    // A request sent after the others: once it arrived, every earlier one did too.
    void Flush(Kestrin::UI::GuiDialog& page) {
        const size_t before = service_->Requests(ServiceRequestKind::Unhandled48).size();
        page.SendRequest(ServiceRequest::Make<ServiceRequestKind::Unhandled48>(
            ServiceDoActionsWithIdRequest{}));
        ASSERT_TRUE(service_->WaitForRequests(ServiceRequestKind::Unhandled48, before + 1));
    }
    // Prompts that answer from queues the test fills, and record what was shown.
    Velnor::Gui::PagePrompts Scripted() {
        Velnor::Gui::PagePrompts prompts;
        prompts.choose_paths = [this](QWidget*) { return Pop(paths_, QStringList()); };
        prompts.choose_folder = [this](QWidget*, const QString&) { return Pop(folders_, QString()); };
        prompts.confirm = [this](QWidget*, const QString& text, const QString&) {
            shown_.push_back(text);
            return Pop(answers_, false);
        };
        prompts.warn = [this](QWidget*, const QString& text) { shown_.push_back(text); };
        return prompts;
    }
    template <class T>
    static T Pop(std::deque<T>& queue, T otherwise) {
        if (queue.empty()) return otherwise;
        T value = queue.front();
        queue.pop_front();
        return value;
    }
    QString Text(int id) const { return resources_->LoadString(id); }

    static QImage Render(QWidget* window) {
        QImage image(window->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        window->render(&image);
        return image;
    }
    // Renders the window and, with VELNOR_GUI_SCREENSHOTS=<folder>, saves it there.
    static QImage Screenshot(QWidget* window, const char* name) {
        QImage image = Render(window);
        const QString folder = qEnvironmentVariable("VELNOR_GUI_SCREENSHOTS");
        if (!folder.isEmpty()) EXPECT_TRUE(image.save(folder + "/" + name, "PNG"));
        return image;
    }

    ui_testing::ScopedRoot root_;
    std::unique_ptr<ui_testing::ScriptedService> service_;
    std::unique_ptr<ServiceConnector> connector_;
    std::unique_ptr<Kestrin::UI::ServiceEventBridge> bridge_;
    std::shared_ptr<Kestrin::UI::ResourceHandle> resources_;
    EventProbe probe_;
    std::deque<QStringList> paths_;
    std::deque<QString> folders_;
    std::deque<bool> answers_;
    std::vector<QString> shown_;
};

}  // namespace manage_test
