#include "scan_support.h"

#include "gui/pages/settings_pages.h"
#include "gui/pages/web_addresses.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace Velnor::Gui {

using namespace scan_detail;

namespace {
// Holds the context's environment as a child of the context.
class EnvironmentHolder : public QObject {
  public:
    EnvironmentHolder(GuiContext& context) : QObject(&context), env(context) {
        setObjectName("scanEnvironment");
    }
    ScanEnvironment env;
};
}  // namespace

ScanEnvironment& ScanEnvironment::Of(GuiContext& context) {
    for (QObject* child : context.children())
        if (auto* holder = dynamic_cast<EnvironmentHolder*>(child)) return holder->env;
    return (new EnvironmentHolder(context))->env;
}

ScanEnvironment::ScanEnvironment(GuiContext& gui_context)
    : context(gui_context), bridge(gui_context.Bridge()) {
    text = [this](int id) { return context.Resources().LoadString(id); };
    navigate = [this](int id) {
        if (navigator) navigator->NavigateTo(id);
    };
    run_modal = [](QDialog& dialog) { return dialog.exec(); };
    ask_yes_no = [](QWidget* owner, const QString& message, const QString& caption) {
        return QMessageBox::question(owner, caption, message,
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    tell = [](QWidget* owner, const QString& message, const QString& caption) {
        QMessageBox::warning(owner, caption, message);
    };
    choose_save_path = [](QWidget* owner, const QString& file_name) {
        // A save dialog: the user names the file, and replacing one is confirmed.
        QFileDialog dialog(owner);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix("txt");
        dialog.selectFile(file_name);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
        return dialog.selectedFiles().front();
    };
    // The desktop's opener, which says when no program is set up for the file's type.
    open_file = [](const QString& path) { return WebAddressOpener()(QUrl::fromLocalFile(path)); };
    power_action = [](int action) { return RequestPowerAction(action); };
    places = [] { return Kestrin::UI::ShellTreeModel::DefaultPlaces(); };
    // The service checks the password (request 107); nothing here keeps or compares it.
    settings_password = [this](QWidget* owner) {
        SettingsPasswordDialog dialog(context, owner);
        return RunModal(dialog) == QDialog::Accepted;
    };
}

// Counts the modal loops the pages run; the last one to end lets the disposed pages go.
class ScanEnvironment::ModalRun {
  public:
    explicit ModalRun(ScanEnvironment& env) : env_(env) { ++env_.modal_runs_; }
    ~ModalRun() {
        if (--env_.modal_runs_ == 0) env_.ScheduleDisposal();
    }
    ModalRun(const ModalRun&) = delete;
    ModalRun& operator=(const ModalRun&) = delete;

  private:
    ScanEnvironment& env_;
};

// Marks the owner's prompt about stopping as open while it runs.
class ScanEnvironment::StopPrompt {
  public:
    StopPrompt(ScanEnvironment& env, QWidget* owner) : env_(env) {
        env_.stop_prompt_owners_.emplace_back(owner);
    }
    ~StopPrompt() { env_.stop_prompt_owners_.pop_back(); }
    StopPrompt(const StopPrompt&) = delete;
    StopPrompt& operator=(const StopPrompt&) = delete;

  private:
    ScanEnvironment& env_;
};

void ScanEnvironment::EndStopPrompts(QWidget* owner) {
    if (!owner || std::find(stop_prompt_owners_.begin(), stop_prompt_owners_.end(), owner) ==
                      stop_prompt_owners_.end())
        return;
    // The prompt is the owner's own modal child (question box or password dialog).
    for (QDialog* prompt : owner->findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
        if (prompt->isVisible()) prompt->reject();
}

int ScanEnvironment::RunModal(QDialog& dialog) {
    ModalRun run(*this);
    return run_modal(dialog);
}

bool ScanEnvironment::AskYesNo(QWidget* owner, const QString& message, const QString& caption) {
    ModalRun run(*this);
    StopPrompt prompt(*this, owner);
    return ask_yes_no(owner, message, caption);
}

void ScanEnvironment::Tell(QWidget* owner, const QString& message, const QString& caption) {
    ModalRun run(*this);
    tell(owner, message, caption);
}

QString ScanEnvironment::ChooseSavePath(QWidget* owner, const QString& file_name) {
    ModalRun run(*this);
    return choose_save_path(owner, file_name);
}

void ScanEnvironment::Export(QWidget* owner, const QString& file_name, const QString& text) {
    const QString path = ChooseSavePath(owner, file_name);
    if (path.isEmpty()) return;
    // Only a file that was written is opened; where it cannot be, the user learns where the
    // file lies instead of seeing nothing happen.
    if (!WriteTextExport(path, text)) {
        Tell(owner, this->text(kExportNotWrittenText).arg(path), "Export");
    } else if (!open_file(path)) {
        Tell(owner, this->text(kExportNotOpenedText).arg(path), "Export");
    }
}

bool ScanEnvironment::AskSettingsPassword(QWidget* owner) {
    if (!settings_password) return false;
    ModalRun run(*this);
    StopPrompt prompt(*this, owner);
    return settings_password(owner);
}

void ScanEnvironment::Dispose(QWidget* page) {
    if (!page) return;
    page->hide();
    disposed_.emplace_back(page);
    ScheduleDisposal();
}

void ScanEnvironment::ScheduleDisposal() {
    if (modal_runs_ > 0 || disposal_scheduled_ || disposed_.empty()) return;
    disposal_scheduled_ = true;
    // Queued: the page that gave itself up (an OK pressed, a Stop answered) returns from its
    // handler first.
    QMetaObject::invokeMethod(
        &context,
        [this] {
            disposal_scheduled_ = false;
            // A loop that started since waits above a page's handler again: later.
            if (modal_runs_ > 0) return;
            for (const QPointer<QWidget>& page : std::exchange(disposed_, {})) delete page.data();
        },
        Qt::QueuedConnection);
}

void ScanEnvironment::StopTask(int64_t task_id) {
    stop_requested_.insert(task_id);
    bridge.SendRequest(
        MakeManageScanTaskRequest(ServiceRequestKind::StopScanTask, task_id, false));
}

void ScanEnvironment::StopTaskWithPassword(int64_t task_id) {
    stop_requested_.insert(task_id);
    bridge.SendRequest(
        MakeManageScanTaskRequest(ServiceRequestKind::SetScanTaskFlag, task_id, false));
}

void ScanEnvironment::SendScanStart(const SerializedObject& request, QObject* guard) {
    if (request.Empty()) return;
    // The reply names the started task; without a guard it is taken even when the sender
    // is gone (a dialog closed right after sending).
    bridge.SendRequest(request)->Then([this](const ServiceResponse& reply) {
        if (auto task = reply.ArgumentAs<ServiceScanTaskResponse>()) power.TaskStarted(task->TaskId);
    });
}

ExportTexts ScanEnvironment::Texts() const {
    ExportTexts texts{text(613), text(619), text(614), text(615), text(616), text(641),
                      nullptr, nullptr};
    auto lookup = text;
    texts.TypeText = [lookup](int32_t type) {
        const int id = ScanTypeTextId(type);
        return id ? lookup(id) : QString();
    };
    texts.ActionText = [lookup](int32_t action) { return lookup(ScanLogActionTextId(action)); };
    texts.Text = lookup;
    return texts;
}

namespace scan_detail {

Kestrin::UI::AdvancedText* MakeText(QWidget* parent, int id, QRect box, const QString& text,
                                    int horizontal, int vertical) {
    auto* control = new Kestrin::UI::AdvancedText(parent);
    control->setObjectName(QString::number(id));
    control->setGeometry(box);
    control->horizontal_alignment = horizontal;
    control->vertical_alignment = vertical;
    control->font.family = Kestrin::UI::GetDefaultFont().family;
    control->font.SetSize(12);
    control->SetText(text);
    control->show();
    return control;
}

bool StartCustomScan(ScanEnvironment& env, QWidget* parent) {
    BrowseMultiFolder browse(env, parent);
    env.RunModal(browse);
    if (browse.selected_paths.empty() || browse.cancelled) return false;
    const std::u16string name = CustomScanName(browse.selected_paths, Us(env.text(637)));
    env.SendScanStart(ScanFilesRequest(ServiceRequestKind::ScanFiles, browse.selected_paths, name), parent);
    return true;
}

void OfferRemovableDrives(ScanEnvironment& env, const ServiceResponse& reply, QWidget* parent) {
    auto drives = reply.ArgumentAs<ServiceGetLogicalDrivesResponse>();
    if (!drives) return;
    std::vector<std::u16string> roots;
    for (const LogicalDriveInfo& drive : drives->Drives)
        if (drive.State == 1) roots.push_back(drive.RootPath);
    RemovableDiskScanDialog dialog(env, roots, parent);
    env.RunModal(dialog);
}

void EmbedAsPage(QWidget* page) { page->setWindowFlags(Qt::Widget); }

void SetText(Kestrin::UI::AdvancedText* text, const QString& value) {
    text->SetText(value);
    text->Invalidate();
}

Kestrin::UI::BasicButton* MakeButton(QWidget* parent, int id, const QString& caption,
                                     uint32_t image, QRect box) {
    auto* button = new Kestrin::UI::BasicButton(parent);
    button->setObjectName(QString::number(id));
    button->setText(caption);
    if (image) button->LoadImage(image);
    button->setGeometry(box);
    button->show();
    return button;
}

SerializedObject ScanFilesRequest(ServiceRequestKind kind, const std::vector<std::u16string>& paths,
                                  const std::u16string& name) {
    QStringList list;
    for (const std::u16string& path : paths) list << Qs(path);
    return MakeScanFiles(kind, list, Qs(name));
}

void FillEllipseRing(QPainter& painter, const QRectF& box, Argb colour, double width) {
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    path.addEllipse(box);
    path.addEllipse(box.adjusted(width, width, -width, -width));
    painter.fillPath(path, Kestrin::UI::ToColor(colour));
}

void FillRoundBand(QPainter& painter, const QRectF& box, double radius, Argb colour) {
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    painter.fillPath(path, Kestrin::UI::ToColor(colour));
}

void DrawTextAt(QPainter& painter, const QString& text, const QFont& font, Argb colour,
                QPointF at, bool right) {
    painter.save();
    painter.setFont(font);
    painter.setPen(Kestrin::UI::ToColor(colour));
    const qreal big = 10000;
    if (right)
        painter.drawText(QRectF(at.x() - big, at.y(), big, big), Qt::AlignRight | Qt::AlignTop, text);
    else
        painter.drawText(QRectF(at.x(), at.y(), big, big), Qt::AlignLeft | Qt::AlignTop, text);
    painter.restore();
}

}  // namespace scan_detail

}  // namespace Velnor::Gui
