#include "gui/pages/settings_pages.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QWindow>

#include "gui/pages/guarded_change.h"
#include "gui/pages/kestrin_page.h"
#include "gui/pages/dialog_template.h"
#include "gui/pages/manage_common.h"
#include "gui/pages/string_util.h"

namespace Velnor::Gui {

namespace {


void Warn(QWidget* parent, const QString& text) { QMessageBox::warning(parent, QString(), text); }

QLineEdit* DigitsEdit(QWidget* parent, int id, const QRect& rect) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    edit->setGeometry(rect);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9 +-]{0,12}"), edit));
    return edit;
}

template <class T>
std::shared_ptr<T> Argument(const ServiceResponse& reply) {
    return reply.ArgumentAs<T>();
}

SerializedObject SystemInfoRequest() {
    return ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo);
}

// An on/off setting: the switch as clicked is sent, the setting read back, and a refused
// change puts the switch back to what the service kept.
template <ServiceRequestKind Set, ServiceRequestKind Get, class Flag>
void SendFlag(SettingsTab& page, Kestrin::UI::AdvancedSwitch* control) {
    Flag flag;
    flag.IsEnabled = control->GetCheck() == 1;
    GuardedChange change;
    change.change = ServiceRequest::Make<Set>(flag);
    change.read_back = ServiceRequest::MakeSimple(Get);
    change.applied = [wanted = flag.IsEnabled](const ServiceResponse& reply) {
        auto now = reply.ArgumentAs<Flag>();
        return now && now->IsEnabled == wanted;
    };
    change.restore = [control](const ServiceResponse& reply) {
        if (auto now = reply.ArgumentAs<Flag>()) control->SetCheck(now->IsEnabled ? 1 : 0);
    };
    page.SendChange(std::move(change));
}

// Shows an on/off setting as the service reports it.
template <ServiceRequestKind Get, class Flag>
void LoadFlag(Kestrin::UI::GuiDialog& page, Kestrin::UI::AdvancedSwitch* control) {
    page.SendRequest(ServiceRequest::MakeSimple(Get))->Then([control](const ServiceResponse& reply) {
        if (auto flag = reply.ArgumentAs<Flag>()) control->SetCheck(flag->IsEnabled ? 1 : 0);
    });
}

}  // namespace

// ---- SettingsTab -------------------------------------------------------------------------

SettingsTab::SettingsTab(GuiContext& context, int dialog_id, QWidget* parent)
    : GuiDialog(context.Bridge(), dialog_id, parent), context_(context), warn(Warn) {
    setWindowFlags(Qt::Widget);
    setGeometry(DialogUnitsToPixels(110, 40, 314, 218));
    // While the service is away the tab has no value to show and nothing to change: a
    // white cover over its controls says why.
    away_cover_ = new QWidget(this);
    away_cover_->setObjectName("serviceAwayCover");
    away_cover_->setGeometry(rect());
    away_cover_->setAutoFillBackground(true);
    QPalette white = away_cover_->palette();
    white.setColor(QPalette::Window, Qt::white);
    away_cover_->setPalette(white);
    auto* notice = new QLabel(context_.NotConnectedText(), away_cover_);
    notice->setObjectName("serviceAwayNotice");
    notice->setGeometry(10, 7, width() - 20, 40);
    notice->setWordWrap(true);
    QFont bold = notice->font();
    bold.setBold(true);
    notice->setFont(bold);
    ShowPresence();
    connect(&context_, &GuiContext::reportedChanged, this, [this](bool reported) {
        ShowPresence();
        if (reported && isVisible()) Load();
    });
}

bool SettingsTab::ServiceAway() const { return !context_.IsReported(); }

void SettingsTab::ShowPresence() {
    away_cover_->setVisible(ServiceAway());
    // Above the controls the tab made after it.
    away_cover_->raise();
}

void SettingsTab::Reload() {
    ShowPresence();
    if (!ServiceAway()) Load();
}

void SettingsTab::SendChange(GuardedChange change) {
    if (unlock && !unlock(this)) {
        Reload();
        return;
    }
    SendGuardedChange(*this, context_, std::move(change));
}

Kestrin::UI::AdvancedText* SettingsTab::AddText(int id, const QString& text, int left, int top,
                                                int right, int bottom, bool heading) {
    auto* label = new Kestrin::UI::AdvancedText(this);
    label->setObjectName(QString::number(id));
    label->setGeometry(Edges(left, top, right, bottom));
    label->SetText(text);
    label->font.SetSize(heading ? 14 : 11);
    if (heading) {
        label->font.style = Kestrin::UI::Font::kBold;
        label->text_colour = 0xFF005475;
    }
    return label;
}

Kestrin::UI::AdvancedSwitch* SettingsTab::AddSwitch(int id, int left, int top, int right,
                                                    int bottom) {
    auto* button = new Kestrin::UI::AdvancedSwitch(this);
    button->setObjectName(QString::number(id));
    button->setGeometry(Edges(left, top, right, bottom));
    return button;
}

void SettingsTab::Draw(int, QPainter& painter, int width, int height) {
    painter.fillRect(QRect(0, 0, width, height), Qt::white);
    // One pixel row each, unsmoothed, so the lines keep their colour.
    for (int y : separators_) FillBox(painter, QRectF(10, y, width - 20, 1), 0xFFDDDDDD);
}

void SettingsTab::keyPressEvent(QKeyEvent* event) {
    // Enter and Escape inside a tab neither close the settings nor press a button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    GuiDialog::keyPressEvent(event);
}

// ---- General -----------------------------------------------------------------------------

SettingsGeneralTab::SettingsGeneralTab(GuiContext& context, QWidget* parent)
    : SettingsTab(context, kDialogId, parent) {
    setObjectName("SettingsGeneralTab");
    separators_ = {26, 112, 168};
    AddText(603, "Automatic Updates", 10, 7, 310, 27, true);
    auto_update_ = AddSwitch(606, 10, 30, 43, 45);
    AddText(610, "Automatically download signature updates at regular intervals", 48, 30, 460, 50, false);
    interval_ = DigitsEdit(this, 600, Edges(10, 60, 50, 80));
    AddText(605, "hours should pass before the next automatic update", 55, 60, 460, 80, false);
    AddText(650, "Real-time Protection", 10, 93, 310, 113, true);
    real_time_ = AddSwitch(648, 10, 116, 43, 131);
    AddText(649, "Activate Real-time Scan at start", 48, 116, 460, 136, false);
    AddText(651, "Notifications", 10, 149, 310, 169, true);
    notifications_off_ = AddSwitch(653, 10, 172, 43, 187);
    AddText(652, "Close all notifications", 48, 172, 460, 192, false);
    // The settings password: the program's own row under the layout's three.
    separators_.push_back(224);
    AddText(716, Text(716), 10, 205, 310, 225, true);
    password_ = new Kestrin::UI::BasicButton(this);
    password_->setObjectName("settingsPassword");
    password_->setText(Text(SettingsPasswordChangeDialog::kChangeButton));
    password_->setGeometry(Edges(10, 232, 160, 256));
    AddText(SettingsPasswordChangeDialog::kChangeHint,
            Text(SettingsPasswordChangeDialog::kChangeHint), 170, 232, 460, 256, false)
        ->vertical_alignment = Kestrin::UI::kCentre;
    connect(password_, &QAbstractButton::clicked, this, &SettingsGeneralTab::OnChangePassword);
    run_modal = [](QDialog& dialog) { return dialog.exec(); };
    connect(auto_update_, &QAbstractButton::clicked, this, &SettingsGeneralTab::OnAutoUpdateClicked);
    connect(interval_, &QLineEdit::editingFinished, this, &SettingsGeneralTab::OnIntervalFinished);
    connect(real_time_, &QAbstractButton::clicked, this, &SettingsGeneralTab::OnRealTimeClicked);
    connect(notifications_off_, &QAbstractButton::clicked, this,
            &SettingsGeneralTab::OnNotificationsClicked);
    SubscribeEvent(static_cast<int32_t>(ServiceEventKind::NotificationsDisabled));
    SubscribeEvent(static_cast<int32_t>(ServiceEventKind::NotificationsEnabled));
}

// The field loses the focus while the window goes, when this part of it is gone already.
SettingsGeneralTab::~SettingsGeneralTab() { interval_->disconnect(this); }

void SettingsGeneralTab::TakeAutoUpdate(const ServiceResponse& reply) {
    auto features = Argument<ServiceAutoUpdateFeatures>(reply);
    if (!features) return;
    auto_update_->SetCheck(features->IsAutoUpdateEnable ? 1 : 0);
    stored_interval_ = QString::number(features->UpdatePeriod);
    interval_->setText(stored_interval_);
}

void SettingsGeneralTab::showEvent(QShowEvent* event) {
    SettingsTab::showEvent(event);
    Reload();
}

void SettingsGeneralTab::OnChangePassword() {
    SettingsPasswordChangeDialog dialog(context_, this);
    run_modal(dialog);
}

void SettingsGeneralTab::Load() {
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetAutoUpdateFeatures))
        ->Then([this](const ServiceResponse& reply) { TakeAutoUpdate(reply); });
    LoadFlag<ServiceRequestKind::GetRealTimeScanActiveAtStart, ServiceRealTimeScanActiveAtStart>(
        *this, real_time_);
    notifications_off_->SetCheck(context_.State().NotificationsDisabled ? 1 : 0);
}

void SettingsGeneralTab::OnServiceEvent(const int32_t& kind, IServiceEventArgument*) {
    if (kind == static_cast<int32_t>(ServiceEventKind::NotificationsDisabled))
        notifications_off_->SetCheck(1);
    else if (kind == static_cast<int32_t>(ServiceEventKind::NotificationsEnabled))
        notifications_off_->SetCheck(0);
}

void SettingsGeneralTab::SendAutoUpdate(bool enabled, int32_t hours) {
    ServiceAutoUpdateFeatures features;
    features.IsAutoUpdateEnable = enabled;
    features.UpdatePeriod = hours;
    GuardedChange change;
    change.change = ServiceRequest::Make<ServiceRequestKind::SetAutoUpdateFeatures>(features);
    change.read_back = ServiceRequest::MakeSimple(ServiceRequestKind::GetAutoUpdateFeatures);
    change.applied = [features](const ServiceResponse& reply) {
        auto now = Argument<ServiceAutoUpdateFeatures>(reply);
        return now && now->IsAutoUpdateEnable == features.IsAutoUpdateEnable &&
               now->UpdatePeriod == features.UpdatePeriod;
    };
    change.restore = [this](const ServiceResponse& reply) { TakeAutoUpdate(reply); };
    SendChange(std::move(change));
}

void SettingsGeneralTab::OnAutoUpdateClicked() {
    // The interval stands as last stored; a field that holds no valid interval sends the
    // stored one, never a zero.
    const auto hours = ParsePositiveInterval(stored_interval_);
    if (!hours) {
        warn(this, "The update interval must be a whole number of hours, at least 1.");
        auto_update_->SetCheck(auto_update_->GetCheck() ? 0 : 1);
        return;
    }
    SendAutoUpdate(auto_update_->GetCheck() == 1, *hours);
}

void SettingsGeneralTab::OnIntervalFinished() {
    const QString text = interval_->text();
    if (text == stored_interval_) return;
    const auto hours = ParsePositiveInterval(text);
    if (!hours) {
        // Zero, negative or not a number: nothing sent, the stored interval shows again.
        interval_->setText(stored_interval_);
        warn(this, "The update interval must be a whole number of hours, at least 1.");
        return;
    }
    stored_interval_ = QString::number(*hours);
    interval_->setText(stored_interval_);
    SendAutoUpdate(auto_update_->GetCheck() == 1, *hours);
}

void SettingsGeneralTab::OnRealTimeClicked() {
    SendFlag<ServiceRequestKind::SetRealTimeScanActiveAtStart,
             ServiceRequestKind::GetRealTimeScanActiveAtStart, ServiceRealTimeScanActiveAtStart>(
        *this, real_time_);
}

void SettingsGeneralTab::OnNotificationsClicked() {
    const bool off = notifications_off_->GetCheck() == 1;
    GuardedChange change;
    change.change = ServiceRequest::MakeSimple(off ? ServiceRequestKind::DisableNotificationsNotify
                                                   : ServiceRequestKind::EnableNotificationsNotify);
    change.read_back = SystemInfoRequest();
    change.applied = [off](const ServiceResponse& reply) {
        auto info = Argument<ServiceSystemInfoResponse>(reply);
        return info && info->NotificationsDisabled == off;
    };
    change.restore = [this](const ServiceResponse& reply) {
        if (auto info = Argument<ServiceSystemInfoResponse>(reply))
            notifications_off_->SetCheck(info->NotificationsDisabled ? 1 : 0);
    };
    SendChange(std::move(change));
}

// ---- Active protection -------------------------------------------------------------------

SettingsActiveProtectionTab::SettingsActiveProtectionTab(GuiContext& context, QWidget* parent)
    : SettingsTab(context, kDialogId, parent) {
    setObjectName("SettingsActiveProtectionTab");
    separators_ = {26, 104, 189, 269};
    const struct {
        int heading;
        const char* text;
        int button;
        int top;
    } switches[3] = {{654, "Computer Protection", 294, 7},
                     {704, "Web Protection", 688, 85},
                     {705, "E-Mail Protection", 689, 170}};
    const int button_tops[3] = {30, 111, 196};
    const char* items[6] = {"Enable", "Disable protection for 10 minutes",
                            "Disable protection for 30 minutes", "Disable protection for an hour",
                            "Disable protection four hours", "Disable protection until restart"};
    for (int k = 0; k < 3; ++k) {
        AddText(switches[k].heading, switches[k].text, 10, switches[k].top, 210,
                switches[k].top + (k == 0 ? 40 : 20), true);
        auto* button = new Kestrin::UI::BasicButton(this);
        button->setObjectName(QString::number(switches[k].button));
        button->setText(Text(115).isEmpty() ? QString("Disable protection temporarily") : Text(115));
        button->LoadImage(510);
        button->setGeometry(Edges(10, button_tops[k], 260, button_tops[k] + 40));
        auto* menu = new QMenu("Protection", this);
        for (int item = 0; item < 6; ++item) {
            QAction* action = menu->addAction(items[item]);
            action->setData(kCommands[k][item]);
            connect(action, &QAction::triggered, this,
                    [this, command = kCommands[k][item]] { OnCommand(command); });
            if (item == 0) menu->addSeparator();
        }
        button->SetMenu(menu);
        buttons_[k] = button;
        menus_[k] = menu;
        ShowProtectionState(k + 1, true);
    }
    AddText(655, "USB Drive Protection", 10, 250, 210, 270, true);
    usb_ = AddSwitch(656, 10, 273, 43, 288);
    AddText(657, "Scan when a USB drive plugged in", 47, 273, 460, 293, false);
    connect(usb_, &QAbstractButton::clicked, this, &SettingsActiveProtectionTab::OnScanPluggedDrivesClicked);
    for (ServiceEventKind kind :
         {ServiceEventKind::AllProtectionEnabled, ServiceEventKind::AllProtectionDisabled,
          ServiceEventKind::WebProtectionEnabled, ServiceEventKind::WebProtectionDisabled,
          ServiceEventKind::ProtectionSwitch3Enabled, ServiceEventKind::ProtectionSwitch3Disabled})
        SubscribeEvent(static_cast<int32_t>(kind));
}

void SettingsActiveProtectionTab::ShowProtectionState(int which, bool on) {
    shown_on_[which - 1] = on;
    const QList<QAction*> actions = menus_[which - 1]->actions();
    for (QAction* action : actions) {
        if (action->isSeparator()) continue;
        const bool enable_item = action->data().toInt() == kCommands[which - 1][0];
        action->setEnabled(enable_item ? !on : on);
    }
    const QString text = on ? Text(115) : Text(116);
    buttons_[which - 1]->setText(!text.isEmpty() ? text
                                 : on            ? QString("Disable protection temporarily")
                                                 : QString("Enable protection"));
    buttons_[which - 1]->Invalidate();
    buttons_[which - 1]->update();
}

void SettingsActiveProtectionTab::ShowFromState(const ServiceState& state) {
    ShowProtectionState(1, state.ComputerProtection);
    ShowProtectionState(2, state.WebProtection);
    ShowProtectionState(3, state.ProtectionSwitch3);
}

void SettingsActiveProtectionTab::showEvent(QShowEvent* event) {
    SettingsTab::showEvent(event);
    Reload();
}

void SettingsActiveProtectionTab::Load() {
    LoadFlag<ServiceRequestKind::GetRememberChoiceScanAllRemovableDrives,
             ServiceRememberChoiseScanAllRemovableDrives>(*this, usb_);
    ShowFromState(context_.State());
}

void SettingsActiveProtectionTab::OnServiceEvent(const int32_t& kind, IServiceEventArgument*) {
    switch (static_cast<ServiceEventKind>(kind)) {
        case ServiceEventKind::AllProtectionEnabled:
        case ServiceEventKind::AllProtectionDisabled:
            for (int which = 1; which <= 3; ++which)
                ShowProtectionState(which, kind == static_cast<int32_t>(ServiceEventKind::AllProtectionEnabled));
            break;
        case ServiceEventKind::WebProtectionEnabled: ShowProtectionState(2, true); break;
        case ServiceEventKind::WebProtectionDisabled: ShowProtectionState(2, false); break;
        case ServiceEventKind::ProtectionSwitch3Enabled: ShowProtectionState(3, true); break;
        case ServiceEventKind::ProtectionSwitch3Disabled: ShowProtectionState(3, false); break;
        default: break;
    }
}

void SettingsActiveProtectionTab::OnCommand(int command) {
    int which = 0, item = -1;
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 6; ++i)
            if (kCommands[k][i] == command) which = k + 1, item = i;
    if (which == 0) return;
    static constexpr ServiceRequestKind kEnable[3] = {ServiceRequestKind::EnableAllProtectionNotify,
                                                      ServiceRequestKind::EnableWebProtection,
                                                      ServiceRequestKind::EnableProtectionSwitch3};
    static constexpr ServiceRequestKind kUntilRestart[3] = {
        ServiceRequestKind::DisableAllProtectionNotify, ServiceRequestKind::DisableWebProtection,
        ServiceRequestKind::DisableProtectionSwitch3};
    const bool enable = item == 0;
    GuardedChange change;
    if (enable) {
        change.change = ServiceRequest::MakeSimple(kEnable[which - 1]);
    } else if (item == 5) {
        change.change = ServiceRequest::MakeSimple(kUntilRestart[which - 1]);
    } else {
        DisableProtectionWithTimerActionRequest timed;
        timed.Minutes = kMinutes[item - 1];
        timed.Switch = which;
        change.change = ServiceRequest::Make<ServiceRequestKind::DisableProtectionWithTimer>(timed);
    }
    change.read_back = SystemInfoRequest();
    const auto flag_of = [which](const ServiceSystemInfoResponse& info) {
        return which == 1 ? info.ComputerProtection
                          : which == 2 ? info.WebProtection : info.ProtectionSwitch3;
    };
    change.applied = [flag_of, enable](const ServiceResponse& reply) {
        auto info = Argument<ServiceSystemInfoResponse>(reply);
        return info && flag_of(*info) == enable;
    };
    change.restore = [this](const ServiceResponse& reply) {
        auto info = Argument<ServiceSystemInfoResponse>(reply);
        if (!info) return;
        ShowProtectionState(1, info->ComputerProtection);
        ShowProtectionState(2, info->WebProtection);
        ShowProtectionState(3, info->ProtectionSwitch3);
    };
    SendChange(std::move(change));
}

void SettingsActiveProtectionTab::OnScanPluggedDrivesClicked() {
    SendFlag<ServiceRequestKind::SetRememberChoiceScanAllRemovableDrives,
             ServiceRequestKind::GetRememberChoiceScanAllRemovableDrives,
             ServiceRememberChoiseScanAllRemovableDrives>(*this, usb_);
}

// ---- Virus scan --------------------------------------------------------------------------

SettingsVirusScanTab::SettingsVirusScanTab(GuiContext& context, QWidget* parent)
    : SettingsTab(context, kDialogId, parent) {
    setObjectName("SettingsVirusScanTab");
    separators_ = {27, 120, 182, 265};
    AddText(621, "File Size", 10, 7, 107, 27, true);
    AddText(622, "This allows you to specify a maximum file size for real time scan", 10, 30, 460, 70, false);
    size_ = DigitsEdit(this, 623, Edges(10, 70, 90, 87));
    AddText(624, "KB (1024 KB = 1 MB)", 100, 70, 300, 95, false);
    AddText(675, "Archive Scan", 10, 100, 260, 125, true);
    archive_ = AddSwitch(674, 10, 128, 43, 143);
    AddText(676, "Enable/Disable archive scan", 47, 128, 247, 150, false);
    AddText(679, "Suspicious Files", 10, 163, 260, 188, true);
    suspicious_ = AddSwitch(678, 10, 191, 43, 206);
    AddText(680, "Enable/Disable send suspicious files to VELNOR Labs", 47, 191, 397, 231, false);
    AddText(685, "Infected File Default Action", 10, 244, 260, 271, true);
    action_ = new Kestrin::UI::BasicButton(this);
    action_->setObjectName("687");
    action_->setText("Select action");
    action_->setGeometry(Edges(10, 274, 180, 290));
    action_menu_ = new QMenu("Suggested Action", this);
    const std::pair<int32_t, const char*> actions[] = {{0, "Add Quarantine"}, {1, "Delete"}, {4, "No action"}};
    for (const auto& [value, text] : actions) {
        if (!action_menu_->actions().isEmpty()) action_menu_->addSeparator();
        QAction* action = action_menu_->addAction(text);
        action->setData(value);
        connect(action, &QAction::triggered, this, [this, value = value] { OnAction(value); });
    }
    action_->SetMenu(action_menu_);
    AddText(686, "Select an action to apply when a virus is found", 190, 274, 460, 330, false);
    connect(size_, &QLineEdit::editingFinished, this, &SettingsVirusScanTab::OnSizeFinished);
    connect(archive_, &QAbstractButton::clicked, this, &SettingsVirusScanTab::OnArchiveClicked);
    connect(suspicious_, &QAbstractButton::clicked, this, &SettingsVirusScanTab::OnSuspiciousClicked);
}

// The field loses the focus while the window goes, when this part of it is gone already.
SettingsVirusScanTab::~SettingsVirusScanTab() { size_->disconnect(this); }

QString SettingsVirusScanTab::ActionName(int32_t action) const {
    const int id = action == 1 ? 495 : action == 4 ? 681 : 494;
    const QString text = Text(id);
    if (!text.isEmpty()) return text;
    return action == 1 ? "Delete" : action == 4 ? "No action" : "Add Quarantine";
}

void SettingsVirusScanTab::Load() {
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetMaxFileSizeToBeScanned))
        ->Then([this](const ServiceResponse& reply) {
            if (auto size = Argument<ServiceMaxFileSizeToBeScanned>(reply)) {
                stored_size_ = QString::number(size->MaxFileSizeToBeScanned);
                size_->setText(stored_size_);
            }
        });
    LoadFlag<ServiceRequestKind::GetArchiveScan, ServiceArchiveScanRequestResponse>(*this, archive_);
    LoadFlag<ServiceRequestKind::GetSuspiciousScan, ServiceSuspiciousScanRequestResponse>(
        *this, suspicious_);
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetSuggestedAction))
        ->Then([this](const ServiceResponse& reply) {
            if (auto action = Argument<ServiceSuggestedActionRequestResponse>(reply)) {
                action_->setText(ActionName(action->SuggestedAction));
                action_->Invalidate();
                action_->update();
            }
        });
}

void SettingsVirusScanTab::showEvent(QShowEvent* event) {
    SettingsTab::showEvent(event);
    Reload();
}

void SettingsVirusScanTab::hideEvent(QHideEvent* event) {
    SettingsTab::hideEvent(event);
    Reload();
}

void SettingsVirusScanTab::OnSizeFinished() {
    const QString text = size_->text();
    if (text == stored_size_) return;
    int32_t value = 0;
    if (!Kestrin::StringUtil::TryParseInt32(text, value) || value < 0) {
        // Not a number, negative, or beyond range: nothing sent.
        size_->setText(stored_size_);
        warn(this, "The largest file size must be a whole number of kilobytes.");
        return;
    }
    ServiceMaxFileSizeToBeScanned size;
    size.MaxFileSizeToBeScanned = value;
    GuardedChange change;
    change.change = ServiceRequest::Make<ServiceRequestKind::SetMaxFileSizeToBeScanned>(size);
    change.read_back = ServiceRequest::MakeSimple(ServiceRequestKind::GetMaxFileSizeToBeScanned);
    change.applied = [wanted = size.MaxFileSizeToBeScanned](const ServiceResponse& reply) {
        auto now = Argument<ServiceMaxFileSizeToBeScanned>(reply);
        return now && now->MaxFileSizeToBeScanned == wanted;
    };
    change.restore = [this](const ServiceResponse& reply) {
        if (auto now = Argument<ServiceMaxFileSizeToBeScanned>(reply)) {
            stored_size_ = QString::number(now->MaxFileSizeToBeScanned);
            size_->setText(stored_size_);
        }
    };
    change.done = [this, value](bool applied) {
        if (applied) stored_size_ = QString::number(value);
    };
    size_->setText(QString::number(value));
    SendChange(std::move(change));
}

void SettingsVirusScanTab::OnArchiveClicked() {
    SendFlag<ServiceRequestKind::SetArchiveScan, ServiceRequestKind::GetArchiveScan,
             ServiceArchiveScanRequestResponse>(*this, archive_);
}

void SettingsVirusScanTab::OnSuspiciousClicked() {
    SendFlag<ServiceRequestKind::SetSuspiciousScan, ServiceRequestKind::GetSuspiciousScan,
             ServiceSuspiciousScanRequestResponse>(*this, suspicious_);
}

void SettingsVirusScanTab::OnAction(int32_t value) {
    ServiceSuggestedActionRequestResponse action;
    action.SuggestedAction = value;
    action_->setText(ActionName(value));
    action_->Invalidate();
    action_->update();
    GuardedChange change;
    change.change = ServiceRequest::Make<ServiceRequestKind::SetSuggestedAction>(action);
    change.read_back = ServiceRequest::MakeSimple(ServiceRequestKind::GetSuggestedAction);
    change.applied = [value](const ServiceResponse& reply) {
        auto now = Argument<ServiceSuggestedActionRequestResponse>(reply);
        return now && now->SuggestedAction == value;
    };
    change.restore = [this](const ServiceResponse& reply) {
        if (auto now = Argument<ServiceSuggestedActionRequestResponse>(reply)) {
            action_->setText(ActionName(now->SuggestedAction));
            action_->Invalidate();
            action_->update();
        }
    };
    SendChange(std::move(change));
}

// ---- Remote administration ---------------------------------------------------------------

SettingsRemoteAdminTab::SettingsRemoteAdminTab(GuiContext& context, QWidget* parent)
    : SettingsTab(context, kDialogId, parent) {
    setObjectName("SettingsRemoteAdminTab");
    separators_ = {26};
    AddText(708, "Remote Administrator Url", 10, 7, 260, 27, true);
    description_ = AddText(710, "Set the remote administrator url for any change on the remote server.",
                           10, 30, 460, 50, false);
    url_ = new QLineEdit(this);
    url_->setObjectName("709");
    url_->setGeometry(Edges(10, 60, 200, 77));
    url_->installEventFilter(this);
}

void SettingsRemoteAdminTab::Load() {
    description_->font.SetSize(11);
    // Form 3: the reply is handled on this thread, and never once the tab is gone.
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetRemoteAdminUrl))
        ->Then([this](const ServiceResponse& reply) {
            auto address = reply.ArgumentAs<ServiceSetRemoteAdminUrl>();
            if (!address) return;
            stored_url_ = QString::fromStdU16String(address->Url);
            url_->setText(stored_url_);
            url_->setCursorPosition(0);  // the address from its start, as a set text shows
        });
}

void SettingsRemoteAdminTab::showEvent(QShowEvent* event) {
    SettingsTab::showEvent(event);
    Reload();
}

void SettingsRemoteAdminTab::hideEvent(QHideEvent* event) {
    SettingsTab::hideEvent(event);
    Reload();
}

bool SettingsRemoteAdminTab::eventFilter(QObject* watched, QEvent* event) {
    if (watched == url_ && event->type() == QEvent::FocusOut) OnUrlFocusLost();
    return SettingsTab::eventFilter(watched, event);
}

void SettingsRemoteAdminTab::OnUrlFocusLost() {
    const QString text = url_->text();
    if (text == stored_url_) return;
    ServiceSetRemoteAdminUrl address;
    address.Url = text.toStdU16String();
    SendRequest(ServiceRequest::Make<ServiceRequestKind::SetRemoteAdminUrl>(address));
}

// ---- Host --------------------------------------------------------------------------------

SettingsDialog::SettingsDialog(GuiContext& context, QWidget* parent)
    : GuiDialog(context.Bridge(), kDialogId, parent), context_(context) {
    setObjectName("SettingsDialog");
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    const QRect whole = DialogUnitsToPixels(0, 0, 430, 300);
    resize(whole.size());
    close_ = new Kestrin::UI::LinkButton(this);
    close_->setObjectName("646");
    close_->LoadImage(140);
    close_->normal_colour = 0xFFFFFFFF;
    close_->setGeometry(width() - 35, 15, 20, 20);
    connect(close_, &QAbstractButton::clicked, this, [this] { done(-1); });
    title_ = new Kestrin::UI::AdvancedText(this);
    title_->setObjectName("645");
    title_->setGeometry(45, 0, 100, 50);
    const QString title = context.Resources().LoadString(354);
    title_->SetText(title.isEmpty() ? QString("SETTINGS") : title);
    title_->font.SetSize(14);
    title_->text_colour = 0xFFFFFFFF;
    title_->background_colour = kHeaderColour;
    title_->vertical_alignment = Kestrin::UI::kCentre;
    const char* names[kTabs] = {"General Settings", "Active Protection", "Virus Scan",
                                "Endpoint Settings"};
    const int ids[kTabs] = {591, 592, 601, 706};
    for (int i = 0; i < kTabs; ++i) {
        auto* button = new Kestrin::UI::LinkButton(this);
        button->setObjectName(QString::number(ids[i]));
        button->setText(names[i]);
        button->setGeometry(1, 52 + 51 * i, 150, 50);
        connect(button, &QAbstractButton::clicked, this, [this, tab = i + 1] { SelectTab(tab); });
        tab_buttons_[i] = button;
    }
    tabs_[0] = new SettingsGeneralTab(context, this);
    tabs_[1] = new SettingsActiveProtectionTab(context, this);
    tabs_[2] = new SettingsVirusScanTab(context, this);
    // The remote administration tab is made but never offered.
    tabs_[3] = new SettingsRemoteAdminTab(context, this);
    tabs_[3]->hide();
    tab_buttons_[3]->hide();
    run_modal = [](QDialog& dialog) { return dialog.exec(); };
    for (SettingsTab* tab : tabs_) tab->unlock = [this](QWidget* owner) { return Unlock(owner); };
    restore_ = new Kestrin::UI::BasicButton(this);
    restore_->setObjectName("595");
    restore_->setText("Restore Default");
    restore_->LoadImage(543);
    restore_->setGeometry(DialogUnitsToPixels(324, 280, 100, 14));
    connect(restore_, &QAbstractButton::clicked, this, &SettingsDialog::OnRestoreDefault);
    // Nothing can be put back while the service is away (the tabs say why).
    const auto follow = [this] {
        restore_->setEnabled(context_.IsReported());
        restore_->update();
    };
    follow();
    connect(&context_, &GuiContext::reportedChanged, this, follow);
    auto* ok = new Kestrin::UI::BasicButton(this);
    ok->setObjectName("647");
    ok->setText("OK");
    ok->LoadImage(336);
    ok->setGeometry(DialogUnitsToPixels(269, 280, 50, 14));
    connect(ok, &QAbstractButton::clicked, this, [this] { done(-1); });
    SelectTab(1);
}

void SettingsDialog::SelectTab(int tab) {
    if (tab < 1 || tab > kTabs) return;
    selected_ = tab;
    for (int i = 0; i < kTabs; ++i) {
        const bool chosen = i + 1 == tab;
        auto* button = tab_buttons_[i];
        button->normal_colour = chosen ? 0xFFFFFFFF : 0xFF000000;
        button->background_colour = chosen ? kHeaderColour : 0xFFFFFFFF;
        button->highlight_colour = chosen ? 0xFFFFFFFF : kHeaderColour;
        button->Invalidate();
        button->update();
        tabs_[i]->hide();
    }
    // Showing the tab again reloads its values.
    tabs_[tab - 1]->show();
}

bool SettingsDialog::Unlock(QWidget* owner) {
    if (unlocked_) return true;
    SettingsPasswordDialog prompt(context_, owner);
    unlocked_ = run_modal(prompt) == QDialog::Accepted;
    return unlocked_;
}

void SettingsDialog::OnRestoreDefault() {
    if (!context_.IsReported() || !Unlock(this)) return;
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::EnableAllProtectionNotify));
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::EnableNotificationsNotify));
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::SaveScanSettings));
    done(-1);
}

void SettingsDialog::Draw(int, QPainter& painter, int width, int height) {
    painter.fillRect(QRect(0, 0, width, 50), QColor::fromRgba(kHeaderColour));
    painter.fillRect(QRect(0, 50, width, height), QColor::fromRgba(kBodyColour));
    painter.fillRect(QRect(0, 52, 150, height), Qt::white);
    painter.setPen(QPen(QColor::fromRgba(0xFFDDDDDD), 1));
    painter.drawLine(150, 430, width, 430);
    for (int y : {102, 153, 204}) painter.drawLine(0, y, 150, y);
    // The frame lies inside the window's edge (inset pen).
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(QColor::fromRgba(kHeaderColour), 1));
    painter.drawRect(0, 0, width - 1, height - 1);
    painter.restore();
    DrawResourceImage(painter, 511, QRectF(10, 10, 25, 32), 0xFFFFFFFF);
}

void SettingsDialog::mousePressEvent(QMouseEvent* event) {
    // The header band moves the window (the close button handles its own presses).
    if (event->button() == Qt::LeftButton && event->position().y() < 50 && windowHandle()) {
        windowHandle()->startSystemMove();
        return;
    }
    GuiDialog::mousePressEvent(event);
}

QDialog* CreateSettingsDialog(GuiContext& context, QWidget* parent) {
    return new SettingsDialog(context, parent);
}

}  // namespace Velnor::Gui
