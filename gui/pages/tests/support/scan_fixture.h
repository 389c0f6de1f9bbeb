// The scan pages against the scripted service: a host window of the main window's size
// holding the scan page, the progress page and the logs page, an environment whose
// boundaries the test sees (modal runs, messages, save paths, opened files, power calls),
// and the texts of the scan pages' string table.
#pragma once

#include <gtest/gtest.h>

#include <QHash>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "gui/pages/scan_pages.h"
#include "ui/qt/resource_handle.h"
#include "ui/testing/offscreen_app.h"

namespace scan_testing {

// The texts of the resource library.
const QHash<int, QString>& ScanStrings();

class ScanPagesTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    void Connect();
    // The host shows the page alone, as the main window does.
    void Navigate(int page_id);

    template <class T>
    T* Page(int id) {
        return qobject_cast<T*>(pages_.value(id));
    }

    void Broadcast(const SerializedObject& event) { service_->Broadcast(event); }
    // Waits, running the event loop, until count requests of the kind came.
    bool WaitFor(ServiceRequestKind kind, size_t count) {
        return ui_testing::PumpUntil([&] { return service_->Requests(kind).size() >= count; });
    }

    ui_testing::ScopedRoot root_;
    std::u16string name_;
    std::unique_ptr<ui_testing::ScriptedService> service_;
    std::unique_ptr<ServiceConnector> connector_;
    std::unique_ptr<Kestrin::UI::ServiceEventBridge> bridge_;
    std::unique_ptr<Velnor::Gui::GuiContext> context_;
    Velnor::Gui::ScanEnvironment* env_ = nullptr;
    std::unique_ptr<QWidget> host_;
    QHash<int, QWidget*> pages_;

    // What the boundaries saw.
    std::function<void(QDialog&)> on_modal;
    QStringList told, asked, opened;
    bool answer_yes = true;
    bool opens = true;  // a program opens the exported files
    QString save_path;
    std::vector<int> power_calls;
    std::vector<int> navigations;
};

SerializedObject ScanTaskReply(int64_t id);
SerializedObject FileEnd(int64_t task, int32_t type, int64_t progress, const std::u16string& path,
                         bool infected, int64_t scanned, int64_t detected);
SerializedObject TaskBegin(int64_t task, int32_t type, const std::u16string& name);
SerializedObject TaskEnd(int64_t task, int32_t type, int64_t scanned, int64_t infected,
                         int64_t start, int64_t end, int32_t end_state = ScanEndFinished);

}  // namespace scan_testing
