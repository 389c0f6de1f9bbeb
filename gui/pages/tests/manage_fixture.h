// The ground of the managing pages' tests: the page bench (scripted service, connection,
// context with the real resource library), events played in order, and prompts that
// answer from the test.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>

#include <deque>
#include <memory>

#include "gui/pages/guarded_change.h"
#include "gui/pages/manage_common.h"
#include "gui/gui_context.h"
#include "support/page_bench.h"
#include "ui/qt/gui_dialog.h"
#include "ui/qt/service_bridge.h"
#include "ui/testing/offscreen_app.h"

namespace manage_test {

// The messages that a change needs an administrator, shown now; and closing them.
inline int RefusalMessages() {
    int count = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == Velnor::Gui::kAdministratorNeededName && window->isVisible())
            ++count;
    return count;
}
inline void CloseRefusals() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == Velnor::Gui::kAdministratorNeededName) window->close();
}

struct EventProbe : QObject, Kestrin::UI::ServiceEventReceiver {
    void OnServiceEvent(const int32_t&, IServiceEventArgument*) override { ++seen; }
    int seen = 0;
};

class ManagePageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_testing::OffscreenApp();
        service_ = &bench_.Service();
        bridge_ = &bench_.Bridge();
        bridge_->Subscribe(static_cast<int32_t>(ServiceEventKind::AskScanRemovableDrives), &probe_);
        ASSERT_TRUE(bench_.Connect());
        ASSERT_TRUE(service_->WaitForEventClients(1));
    }
    void TearDown() override {
        CloseRefusals();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        bridge_->Unsubscribe(&probe_);
    }
    Velnor::Gui::GuiContext& Context() { return bench_.Context(); }
    // A page made, laid out and shown as the main window does.
    template <class Page>
    std::unique_ptr<Page> MakePage() {
        auto page = std::make_unique<Page>(Context());
        if constexpr (requires { page->Prompts(); }) page->Prompts() = Scripted();
        page->resize(846, 383);
        page->InitPage();
        page->show();
        return page;
    }

    // Plays the events, then one only the probe follows, and waits for it: events reach the
    // user-interface thread in order, so every event before it has been handled.
    void Play(std::initializer_list<SerializedObject> events) {
        for (const auto& event : events) service_->Broadcast(event);
        const int before = probe_.seen;
        service_->Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::AskScanRemovableDrives));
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
    QString Text(int id) { return Context().Resources().LoadString(id); }

    page_testing::PageBench bench_{u"uimanage"};
    ui_testing::ScriptedService* service_ = nullptr;
    Kestrin::UI::ServiceEventBridge* bridge_ = nullptr;
    EventProbe probe_;
    std::deque<QStringList> paths_;
    std::deque<QString> folders_;
    std::deque<bool> answers_;
    std::vector<QString> shown_;
};

}  // namespace manage_test
