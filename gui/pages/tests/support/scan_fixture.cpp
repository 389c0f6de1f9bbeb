#include "support/scan_fixture.h"

#include <QDialog>
#include <QFile>

namespace scan_testing {

using namespace Velnor::Gui;

namespace {
std::shared_ptr<Kestrin::UI::ResourceHandle> Resources() {
    static auto resources =
        Kestrin::UI::ResourceHandle::Load(QString(VELNOR_BIN_DIR) + "/libVelnor.Gui.Resource.so");
    return resources;
}
}  // namespace

const QHash<int, QString>& ScanStrings() {
    static const QHash<int, QString> strings = [] {
        QHash<int, QString> table;
        // The table's own ids and the program's additions from 9000.
        for (int id = 1; id < 9100; id = id == 999 ? 9000 : id + 1) {
            const QString text = Resources()->LoadString(id);
            if (!text.isEmpty()) table.insert(id, text);
        }
        return table;
    }();
    return strings;
}

void ScanPagesTest::SetUp() {
    ui_testing::OffscreenApp();
    static int counter = 0;
    name_ = u"\\\\.\\pipe\\uiscan" + QString::number(++counter).toStdU16String();
    service_ = std::make_unique<ui_testing::ScriptedService>(name_);
    connector_ = std::make_unique<ServiceConnector>(name_);
    bridge_ = std::make_unique<Kestrin::UI::ServiceEventBridge>(*connector_);
    // The service reports its state (the pages say it is away until it has).
    service_->Answer(ServiceRequestKind::GetSystemInfo,
                     ServiceResponse::MakeSystemInfo(ServiceSystemInfoResponse{}));
    // No scan logs unless a test says otherwise.
    service_->Answer(ServiceRequestKind::GetScanLogsCount,
                     ServiceResponse::Make<ServiceResponseKind::ScanLogsCount>(ServiceScanLogsCountResponse{}));
    service_->Answer(ServiceRequestKind::GetScanLogsWithTaskType,
                     ServiceResponse::Make<ServiceResponseKind::ScanLogsWithTaskType>(
                         ServiceScanLogsWithTaskTypeResponse{}));
    ASSERT_TRUE(Resources()->IsLoaded());
    context_ = std::make_unique<GuiContext>(*bridge_, Resources());
    env_ = &ScanEnvironment::Of(*context_);
    env_->navigate = [this](int id) { Navigate(id); };
    // The result at once, unless a test is about the moment a finished task shows done.
    env_->finished_hold_ms = 0;
    env_->run_modal = [this](QDialog& dialog) {
        if (on_modal) on_modal(dialog);
        return dialog.result();
    };
    env_->ask_yes_no = [this](QWidget*, const QString& text, const QString&) {
        asked << text;
        return answer_yes;
    };
    env_->tell = [this](QWidget*, const QString& text, const QString&) { told << text; };
    env_->choose_save_path = [this](QWidget*, const QString&) { return save_path; };
    env_->open_file = [this](const QString& path) {
        opened << path;
        return opens;
    };
    env_->power_action = [this](int action) {
        power_calls.push_back(action);
        return true;
    };
    host_ = std::make_unique<QWidget>();
    host_->resize(850, 600);
    pages_.insert(kScanPageId, new ScanPage(*context_, host_.get()));
    pages_.insert(kScanProgressPageId, new ScanProgressPage(*context_, host_.get()));
    pages_.insert(kShowLogsPageId, new ShowLogsPage(*context_, host_.get()));
    for (QWidget* page : pages_) {
        // The main window's content area.
        page->setGeometry(0, 0, 846, 383);
        page->hide();
        auto* kestrin = static_cast<KestrinPage*>(page);
        kestrin->InitPage();
        // What the main window does with a page's scan type.
        QObject::connect(kestrin, &KestrinPage::mainWindowMessage, host_.get(),
                         [this](int message, qint64 wparam, qint64) {
                             if (message != kSelectScanType) return;
                             Page<ScanProgressPage>(kScanProgressPageId)->OnPageMessage(message, wparam, 0);
                             Navigate(kScanProgressPageId);
                         }, Qt::QueuedConnection);
    }
    host_->show();
}

void ScanPagesTest::TearDown() {
    host_.reset();
    context_.reset();
    env_ = nullptr;
    bridge_.reset();
    connector_.reset();
    service_.reset();
}

void ScanPagesTest::Connect() {
    connector_->Start();
    ASSERT_TRUE(ui_testing::PumpUntil([&] { return context_->IsReported(); }));
    ASSERT_TRUE(service_->WaitForEventClients(1));
}

void ScanPagesTest::Navigate(int page_id) {
    navigations.push_back(page_id);
    for (auto it = pages_.begin(); it != pages_.end(); ++it)
        if (it.key() != page_id) it.value()->hide();
    if (QWidget* page = pages_.value(page_id)) page->show();
}

SerializedObject ScanTaskReply(int64_t id) {
    ServiceScanTaskResponse reply;
    reply.TaskId = id;
    return ServiceResponse::Make<ServiceResponseKind::ScanTask>(reply);
}

SerializedObject FileEnd(int64_t task, int32_t type, int64_t progress, const std::u16string& path,
                         bool infected, int64_t scanned, int64_t detected) {
    ServiceFileEndEventArgument end;
    end.TaskId = task;
    end.Type = type;
    end.Progress = progress;
    end.Path = path;
    end.IsInfected = infected;
    if (infected) {
        end.ThreatName = u"EICAR-Test-File";
        end.QuarantineId = u"q-" + path.substr(path.size() - 1);
    }
    end.CompletionFlag = true;
    end.CompletionPercent = 100;
    end.InfectedObjectCount = scanned;
    end.DetectionCount = detected;
    end.MaxProgress = 10000;
    return ServiceEvent::MakeFileEnd(end);
}

SerializedObject TaskBegin(int64_t task, int32_t type, const std::u16string& name) {
    ServiceScanTaskBeginArgument begin;
    begin.TaskId = task;
    begin.Type = type;
    begin.MaxProgress = 10000;
    begin.TaskName = name;
    return ServiceEvent::MakeTaskBegin(begin);
}

SerializedObject TaskEnd(int64_t task, int32_t type, int64_t scanned, int64_t infected,
                         int64_t start, int64_t end_time, int32_t end_state) {
    ServiceScanTaskEndArgument end;
    end.TaskId = task;
    end.Type = type;
    end.MaxProgress = 10000;
    end.ScannedObjectCount = scanned;
    end.InfectedObjectCount = infected;
    end.StartTime = start;
    end.EndTime = end_time;
    end.EndState = end_state;
    return ServiceEvent::Make<ServiceEventKind::TaskEnd>(end);
}

}  // namespace scan_testing
