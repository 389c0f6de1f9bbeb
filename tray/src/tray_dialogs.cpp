#include "tray/tray_dialogs.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ipc/event_values.h"

namespace Velnor::Tray {

namespace {

using Kestrin::UI::Argb;
using Kestrin::UI::ToColor;

void Fill(QPainter& painter, const QRectF& box, Argb colour) { painter.fillRect(box, ToColor(colour)); }

QFont HeaderFont(float pixels, bool bold) {
    Kestrin::UI::Font font;
    font.SetSize(pixels);
    font.style = bold ? Kestrin::UI::Font::kBold : Kestrin::UI::Font::kRegular;
    return font.CreateFont();
}

// White text from the point, lines broken at "\n" only; a line wider than max_width is
// shortened in its middle (a long drive name keeps its start and end).
void DrawWhiteText(QPainter& painter, QPointF at, const QString& text, const QFont& font,
                   qreal max_width = 10000) {
    painter.save();
    painter.setFont(font);
    painter.setPen(Qt::white);
    const QFontMetricsF metrics(font);
    QStringList lines = text.split('\n');
    for (QString& line : lines) line = metrics.elidedText(line, Qt::ElideMiddle, max_width);
    painter.drawText(QRectF(at, QSizeF(max_width, 10000)), Qt::AlignLeft | Qt::AlignTop,
                     lines.join('\n'));
    painter.restore();
}

void DrawImage(QPainter& painter, uint32_t id, const QRectF& box, const Argb* tint = nullptr) {
    Kestrin::UI::ResourceImage image;
    if (image.Load(id)) image.Draw(painter, box, tint);
}

QString Join(const QString& first, const QString& second) { return first + " " + second; }

QRect WorkArea(const QWidget* widget) {
    const QScreen* screen = widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

Kestrin::UI::LinkButton* MakeLink(QWidget* parent, uint32_t image, QRect geometry) {
    auto* link = new Kestrin::UI::LinkButton(parent);
    link->LoadImage(image);
    link->setGeometry(geometry);
    return link;
}

Kestrin::UI::AdvancedText* MakeText(QWidget* parent, const QString& text, QRect geometry,
                                    int trimming) {
    auto* label = new Kestrin::UI::AdvancedText(parent);
    label->text_colour = 0xFF000000;
    label->trimming = trimming;
    label->setGeometry(geometry);
    label->SetText(text);
    return label;
}

}  // namespace

// ---- Frameless base --------------------------------------------------------------------

TrayDialog::TrayDialog(TrayContext& context, int dialog_id, int header_height, QWidget* parent)
    : Kestrin::UI::GuiDialog(context.Bridge(), dialog_id, parent),
      context_(context),
      header_height_(header_height) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(kProductName);
    timer_.setInterval(1000);
}

void TrayDialog::PlaceBottomRight() {
    const QRect area = WorkArea(this);
    move(area.x() + area.width() - width(), area.y() + area.height() - height());
}

void TrayDialog::showEvent(QShowEvent* event) {
    GuiDialog::showEvent(event);
    if (!in_corner_) return;
    PlaceBottomRight();
    ticks_ = 0;
    timer_.start();
}

void TrayDialog::mousePressEvent(QMouseEvent* event) {
    // The controls in the header (the close links) take their own presses; a press on the
    // header itself drags the window.
    if (event->button() == Qt::LeftButton && event->position().y() < header_height_) {
        dragging_ = true;
        drag_offset_ = event->globalPosition().toPoint() - pos();
        return;
    }
    GuiDialog::mousePressEvent(event);
}

void TrayDialog::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) {
        move(event->globalPosition().toPoint() - drag_offset_);
        return;
    }
    GuiDialog::mouseMoveEvent(event);
}

void TrayDialog::mouseReleaseEvent(QMouseEvent* event) {
    dragging_ = false;
    GuiDialog::mouseReleaseEvent(event);
}

// ---- Quick panel -----------------------------------------------------------------------

namespace {

struct RowSpec {
    int id;
    uint32_t image;
    const char* text;  // the fixed text; null for the rows whose text follows the state
    QStringList arguments;
};

}  // namespace

QuickPanel::QuickPanel(TrayContext& context, QWidget* parent) : TrayDialog(context, 102, 60, parent) {
    for (ServiceEventKind kind :
         {ServiceEventKind::NotificationsDisabled, ServiceEventKind::NotificationsEnabled,
          ServiceEventKind::AllProtectionEnabled, ServiceEventKind::AllProtectionDisabled,
          ServiceEventKind::WebProtectionEnabled, ServiceEventKind::WebProtectionDisabled,
          ServiceEventKind::ProtectionSwitch3Enabled, ServiceEventKind::ProtectionSwitch3Disabled})
        SubscribeEvent(static_cast<int32_t>(kind));

    const RowSpec rows[] = {
        {kOpen, 145, nullptr, {}},
        {kSettings, 148, "Settings", {"settings"}},
        {kUpdates, 151, "Check Updates", {"update"}},
        {kNotifications, 153, nullptr, {}},
        {kQuarantine, 149, "Quarantine", {"quarantine"}},
        {kProtection, 154, nullptr, {}},
    };
    int y = 60;
    for (const RowSpec& spec : rows) {
        if (spec.id == kProtection) y += 2;
        auto* row = new Kestrin::UI::MenuButton(this);
        row->LoadImage(spec.image);
        row->setGeometry(10, y, 190, 23);
        if (spec.text) row->setText(spec.text);
        rows_[spec.id] = row;
        y += 23;
        if (spec.id == kQuarantine) separator_y_ = y + 1;
        if (spec.id == kOpen || spec.text) {
            const QStringList arguments = spec.arguments;
            connect(row, &QAbstractButton::clicked, this,
                    [this, arguments] { context_.StartGui(arguments); });
        }
    }
    rows_[kOpen]->setText(QString("Open %1").arg(kProductName));
    connect(rows_[kNotifications], &QAbstractButton::clicked, this, [this] {
        // The row and the icon follow the service's events; a refusal changes neither.
        const bool off = !context_.State().NotificationsDisabled;
        Kestrin::UI::GuardedChange change;
        change.change = ServiceRequest::MakeSimple(off ? ServiceRequestKind::DisableNotificationsNotify
                                                       : ServiceRequestKind::EnableNotificationsNotify);
        change.read_back = ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo);
        change.applied = [off](const ServiceResponse& reply) {
            auto info = reply.ArgumentAs<ServiceSystemInfoResponse>();
            return info && info->NotificationsDisabled == off;
        };
        context_.SendGuarded(std::move(change));
    });
    connect(rows_[kProtection], &QAbstractButton::clicked, this, &QuickPanel::ToggleProtection);

    switch_ = new Kestrin::UI::AdvancedSwitch(this);
    switch_->setGeometry(175, 39, 24, 11);
    switch_->knob_colour = 0xFF005475;
    switch_->track_colour = 0xFFECEAE5;
    switch_->SetCheck(context_.State().AllProtectionOn() ? 1 : 0);
    connect(switch_, &QAbstractButton::clicked, this, &QuickPanel::ToggleProtection);

    // The state may also change without an event of the panel's own: a lost connection.
    connect(&context_, &TrayContext::stateChanged, this, &QuickPanel::RefreshTexts);
    RefreshTexts();
    setFixedSize(210, y + 5);
}

Kestrin::UI::MenuButton* QuickPanel::RowButton(int id) const {
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : it->second;
}

void QuickPanel::PlaceAt(QPoint pointer) {
    int x = pointer.x() - width();
    int y = pointer.y() - height();
    move(x < 0 ? 10 : x, y < 0 ? 10 : y);
}

void QuickPanel::ToggleProtection() {
    if (context_.State().AllProtectionOn()) {
        emit disableProtectionRequested();
        close();
    } else {
        context_.Send(ServiceRequest::MakeSimple(ServiceRequestKind::EnableAllProtectionNotify));
    }
    // The click moved the switch; it shows the service's state, which the service's event
    // changes once protection is on (a refusal brings none).
    if (isVisible()) RefreshTexts();
}

void QuickPanel::RefreshTexts() {
    const ServiceState& state = context_.State();
    rows_[kNotifications]->setText(context_.Text(state.NotificationsDisabled ? 156 : 157));
    rows_[kProtection]->setText(context_.Text(state.AllProtectionOn() ? 140 : 142));
    // Without the service there is nothing to switch: a request would wait for the next
    // connection and act long after the click.
    // The switch reads off while so. It shows the state as the header and the row do,
    // also when protection goes off while the panel is open (a daemon ended).
    const bool reported = context_.IsReported();
    switch_->SetCheck(reported && state.AllProtectionOn() ? 1 : 0);
    // The settings, the update page and the quarantine would open on what the service
    // reports too, and show every switch off, nothing to update and an empty quarantine:
    // they wait for it as well. Opening the main window alone stays: it says the service is
    // not connected.
    for (int id : {kProtection, kNotifications, kSettings, kUpdates, kQuarantine})
        rows_[id]->setEnabled(reported);
    switch_->setEnabled(reported);
    for (auto& [id, row] : rows_) row->Invalidate();
    Invalidate();
}

void QuickPanel::OnServiceEvent(const int32_t& kind, IServiceEventArgument*) {
    switch (static_cast<ServiceEventKind>(kind)) {
        case ServiceEventKind::AllProtectionEnabled:
        case ServiceEventKind::AllProtectionDisabled:
        case ServiceEventKind::NotificationsDisabled:
        case ServiceEventKind::NotificationsEnabled:
            RefreshTexts();
            break;
        default:
            break;
    }
}

void QuickPanel::changeEvent(QEvent* event) {
    TrayDialog::changeEvent(event);
    // The panel lives while it has the focus.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible()) close();
}

void QuickPanel::Draw(int, QPainter& painter, int w, int h) {
    const ServiceState& state = context_.State();
    uint32_t header_image = 146, status_image = 147;
    Argb header_colour = 0xFF008BBE, tint = 0xFF00709A;
    if (!state.AllProtectionOn()) {
        header_image = 143, status_image = 154, header_colour = 0xFFED1C24, tint = 0xFFBC001C;
    } else if (state.NotificationsDisabled) {
        header_image = 144, status_image = 153, header_colour = 0xFFF7941E, tint = 0xFFDB8F00;
    }
    Fill(painter, QRectF(0, 0, w, h), 0xFFFFFFFF);
    Fill(painter, QRectF(0, 0, w, 53), header_colour);
    Fill(painter, QRectF(0, 53, w, 7), 0xFF007099);
    DrawImage(painter, header_image, QRectF(13, 3, 47, 47));
    Kestrin::UI::ResourceImage status;
    if (status.Load(status_image) && status.GetHeight() > 0) {
        const double width = 53.0 * status.GetWidth() / status.GetHeight();
        status.Draw(painter, QRectF(200 - width, 0, width, 53), &tint);
    }
    Fill(painter, QRectF(0, separator_y_, w, 1), 0xFFCCCCCC);
}

// ---- Threat alert ----------------------------------------------------------------------

AlertTexts MakeAlertTexts(const TrayContext& context, const TrayAlert& alert) {
    AlertTexts texts;
    if (alert.Kind == TrayAlert::kBlockedSite) {
        texts.Action = Join(context.Text(176), context.Text(189));
        texts.Name = Join(context.Text(167), QString::fromUtf8(alert.SiteAddress.data(),
                                                               qsizetype(alert.SiteAddress.size())));
        return texts;
    }
    // The refused opener of another's file learns the path alone: no name line, and the
    // action is the refusal.
    if (!alert.ThreatName.empty())
        texts.Name = Join(context.Text(167), QString::fromStdU16String(alert.ThreatName));
    const int action = alert.Action == 0 ? 187 : alert.Action == 1 ? 200 : alert.Action == 4 ? 188
                       : alert.Action == kFileEndActionOpenRefused ? 189 : 0;
    texts.Action = Join(context.Text(176), action ? context.Text(action) : QString());
    // The path is an argument, never a format: a "%" in it stays as it is.
    texts.Path = context.Text(166).replace("%s", QString::fromStdU16String(alert.FilePath));
    return texts;
}

namespace {

// The alert's body: its texts stand one under another from below the header to above the
// "Close All" row, each as tall as its lines, in the window's width less its margins.
constexpr int kAlertWidth = 290, kAlertHeight = 265;
constexpr int kAlertLeft = 15, kAlertTextWidth = 255, kAlertBodyTop = 90, kAlertFooter = 40;
constexpr int kAlertGap = 6;
// However long its texts, the alert grows no taller than this: it stays in the corner of a
// small screen. What is cut then ends in an ellipsis, and the text's tip holds it whole.
constexpr int kAlertMostHeight = 480;

// The lines the text takes in the body's width, however many.
int LinesOf(const Kestrin::UI::AdvancedText* text) {
    if (text->Text().isEmpty()) return 0;
    return int(Kestrin::UI::WrapText(text->Text(), text->font.CreateFont(),
                                     QSizeF(kAlertTextWidth, 1e6), text->trimming)
                   .size());
}

}  // namespace

VirusAlertDialog::VirusAlertDialog(TrayContext& context, int64_t alert_id, const TrayAlert& alert,
                                   QWidget* parent)
    : TrayDialog(context, 105, 75, parent),
      alert_id_(alert_id),
      ticks_to_close_(context.State().AlertTimeoutCount != 0 ? 30 : 0) {
    const AlertTexts texts = MakeAlertTexts(context, alert);
    const bool site = alert.Kind == TrayAlert::kBlockedSite;
    // Each text breaks between words, and a word wider than the body (a threat name, an
    // address, a path) where it must.
    name_ = MakeText(this, texts.Name, QRect(), Kestrin::UI::kTrimChar);
    action_ = MakeText(this, texts.Action, QRect(), Kestrin::UI::kTrimChar);
    path_ = MakeText(this, texts.Path, QRect(), Kestrin::UI::kTrimPath);
    path_->setVisible(!site);
    // A blocked site's action comes before its address.
    std::vector<Kestrin::UI::AdvancedText*> order{name_, action_, path_};
    if (site) order = {action_, name_};
    const qreal line = QFontMetricsF(name_->font.CreateFont()).lineSpacing();
    int needed = 0;
    for (Kestrin::UI::AdvancedText* text : order) {
        text->word_wrap = true;
        text->setToolTip(text->Text());
        needed += int(std::ceil(LinesOf(text) * line)) + kAlertGap;
    }
    const int height = std::clamp(kAlertBodyTop + needed + kAlertFooter, kAlertHeight, kAlertMostHeight);
    setFixedSize(kAlertWidth, height);
    // Each text as tall as its lines, in order, while the body has room; one that finds too
    // little takes what is left but a line for each text after it (its last line shortened).
    int top = kAlertBodyTop;
    const int bottom = height - kAlertFooter;
    for (size_t i = 0; i < order.size(); ++i) {
        int after = 0;
        for (size_t k = i + 1; k < order.size(); ++k)
            if (!order[k]->Text().isEmpty()) after += int(std::ceil(line)) + kAlertGap;
        const int tall = std::min(int(std::ceil(LinesOf(order[i]) * line)), std::max(0, bottom - top - after));
        order[i]->setGeometry(kAlertLeft, top, kAlertTextWidth, tall);
        top += tall + kAlertGap;
    }

    close_link_ = MakeLink(this, 161, QRect(width() - 32, 5, 27, 21));
    connect(close_link_, &QAbstractButton::clicked, this, &VirusAlertDialog::Report);
    close_all_ = new QCheckBox(this);
    close_all_->setGeometry(10, height - 24, 14, 14);
    auto* label = MakeText(this, "Close All", QRect(30, height - 25, 150, 15), Kestrin::UI::kTrimChar);
    label->background_colour = 0xFFF5F5F5;

    connect(&timer_, &QTimer::timeout, this, &VirusAlertDialog::Tick);
    in_corner_ = true;
}

void VirusAlertDialog::Tick() {
    ++ticks_;
    if (ticks_ == ticks_to_close_) Report();
}

void VirusAlertDialog::done(int result) {
    Report();
    TrayDialog::done(result);
}

void VirusAlertDialog::Report() {
    if (reported_) return;
    reported_ = true;
    timer_.stop();
    emit alertClosed(alert_id_, close_all_->isChecked());
}

void VirusAlertDialog::Draw(int, QPainter& painter, int w, int h) {
    Fill(painter, QRectF(0, 0, w, h), 0xFFFFFFFF);
    Fill(painter, QRectF(0, 0, w, 75), 0xFFD92B2B);
    Fill(painter, QRectF(0, 75, w, 4), 0xFF004866);
    Fill(painter, QRectF(0, 79, w, h - 79), 0xFFF5F5F5);
    DrawImage(painter, 165, QRectF(10, 10, 50, 50));
    DrawWhiteText(painter, QPointF(80, 30), context_.Text(168), HeaderFont(15, true));
}

// ---- Disable protection ----------------------------------------------------------------

DisableProtectionDialog::DisableProtectionDialog(TrayContext& context, QWidget* parent)
    : TrayDialog(context, 104, 74, parent) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setFixedSize(630, 320);
    // It opens centred on the screen (it belongs to no window), as every dialog does.
    auto label = [this](const QString& text, QRect geometry) {
        auto* l = new QLabel(text, this);
        l->setWordWrap(true);
        l->setGeometry(geometry);
    };
    label("Time Interval :", QRect(84, 190, 98, 18));
    label("Disable protection temporarily during the selected the time.", QRect(102, 110, 420, 20));
    label("Can be disable protection permanently at advanced installation.", QRect(102, 133, 420, 20));

    choice_ = new QComboBox(this);
    for (int id : {181, 180, 179, 178, 177}) choice_->addItem(context.Text(id));
    choice_->setGeometry(185, 186, 270, 24);
    choice_->setCurrentIndex(0);

    minimise_link_ = MakeLink(this, 160, QRect(545, 5, 27, 21));
    close_link_ = MakeLink(this, 161, QRect(579, 5, 27, 21));
    connect(minimise_link_, &QAbstractButton::clicked, this, &QWidget::showMinimized);
    connect(close_link_, &QAbstractButton::clicked, this, &QDialog::reject);

    int offset = 0;
    for (auto [button, text, image] : {std::tuple{&ok_, "OK", 158u}, std::tuple{&cancel_, "Cancel", 159u}}) {
        *button = new Kestrin::UI::BasicButton(this);
        (*button)->setText(text);
        (*button)->LoadImage(image);
        (*button)->setGeometry(619 - offset - 90, 283, 90, 25);
        offset += 101;
    }
    connect(ok_, &QAbstractButton::clicked, this, &DisableProtectionDialog::Confirm);
    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
}

void DisableProtectionDialog::Confirm() {
    static constexpr int32_t kMinutes[] = {10, 30, 60, 240};
    const int index = choice_->currentIndex();
    Kestrin::UI::GuardedChange change;
    if (index >= 0 && index < 4) {
        DisableProtectionWithTimerActionRequest request;
        request.Minutes = kMinutes[index];
        request.Switch = 1;
        change.change = ServiceRequest::Make<ServiceRequestKind::DisableProtectionWithTimer>(request);
    } else if (index == 4) {
        change.change = ServiceRequest::MakeSimple(ServiceRequestKind::DisableAllProtectionNotify);
    } else {
        accept();
        return;
    }
    // The dialog waits for the state read back: it closes once protection is off, and stays
    // usable when the service refused.
    ok_->setEnabled(false);
    change.read_back = ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo);
    change.applied = [](const ServiceResponse& reply) {
        auto info = reply.ArgumentAs<ServiceSystemInfoResponse>();
        return info && !info->ComputerProtection;
    };
    change.done = [this](bool made) {
        ok_->setEnabled(true);
        if (made) accept();
    };
    context_.SendGuarded(std::move(change), this);
}

void DisableProtectionDialog::Draw(int, QPainter& painter, int w, int h) {
    Fill(painter, QRectF(0, 0, w, h), 0xFFFFFFFF);
    Fill(painter, QRectF(0, 0, w, 74), 0xFFED1C24);
    Fill(painter, QRectF(0, 74, w, 7), 0xFFBC001C);
    Fill(painter, QRectF(11, 92, w - 22, 180), 0xFFEFEFEF);
    DrawImage(painter, 145, QRectF(14, 14, 40, 50));
    const QFont font = HeaderFont(15, true);
    DrawWhiteText(painter, QPointF(65, 40), Join(kProductName, context_.Text(1027)), font);
    DrawWhiteText(painter, QPointF(65, 14), kEditionWord, font);
}

// ---- Removable disk --------------------------------------------------------------------

namespace {
// The drive prompt's header: taller than the layout's 75, since the drive's mount path gets
// a line of its own (see RemovableDiskDialog::Draw).
constexpr int kDriveHeader = 92;
}  // namespace

RemovableDiskDialog::RemovableDiskDialog(TrayContext& context, QString drive, QWidget* parent)
    : TrayDialog(context, 106, kDriveHeader, parent), drive_(std::move(drive)) {
    setFixedSize(300, 230 + kDriveHeader - 75);
    close_link_ = MakeLink(this, 161, QRect(width() - 32, 5, 27, 21));
    connect(close_link_, &QAbstractButton::clicked, this, &QDialog::reject);

    int y = kDriveHeader + 17;
    for (auto [button, text, image] : {std::tuple{&scan_, 173, 185u}, std::tuple{&skip_, 174, 161u}}) {
        *button = new Kestrin::UI::ActivityButton(this);
        (*button)->setText(context.Text(text));
        (*button)->LoadImage(image);
        (*button)->setGeometry(14, y, 275, 40);
        y += 40 + 13;
    }
    scan_->background_colour = 0xFF6BBC35;
    connect(scan_, &QAbstractButton::clicked, this, &RemovableDiskDialog::Scan);
    connect(skip_, &QAbstractButton::clicked, this, &QDialog::reject);

    remember_ = new QCheckBox(this);
    remember_->setGeometry(10, height() - 24, 14, 14);
    MakeText(this, "Remember choise", QRect(30, height() - 25, 150, 14), Kestrin::UI::kTrimChar);

    connect(&timer_, &QTimer::timeout, this, &RemovableDiskDialog::Tick);
    // The remembered choice ticks the box once the service tells it; a reply after the
    // prompt closed is dropped with it.
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::GetRememberChoiceScanAllRemovableDrives))
        ->Then([this](const ServiceResponse& reply) {
            if (auto flag = reply.ArgumentAs<ServiceRememberChoiseScanAllRemovableDrives>())
                remember_->setChecked(flag->IsEnabled);
        });
    in_corner_ = true;
}

void RemovableDiskDialog::Tick() {
    if (++ticks_ == kTicksToClose) reject();
}

void StartDriveScan(TrayContext& context, const QString& drive, std::optional<bool> remember) {
    ServiceScanFilesRequest scan;
    scan.Paths = {drive.toStdU16String()};
    scan.TaskName = drive.toStdU16String();
    context.Send(ServiceRequest::Make<ServiceRequestKind::ScanRemovableDrives>(scan));
    if (remember) {
        // Storing the choice is privileged: read back (request 70) after the prompt closed.
        ServiceRememberChoiseScanAllRemovableDrives choice;
        choice.IsEnabled = *remember;
        Kestrin::UI::GuardedChange change;
        change.change =
            ServiceRequest::Make<ServiceRequestKind::SetRememberChoiceScanAllRemovableDrives>(choice);
        change.read_back =
            ServiceRequest::MakeSimple(ServiceRequestKind::GetRememberChoiceScanAllRemovableDrives);
        change.applied = [wanted = *remember](const ServiceResponse& reply) {
            auto now = reply.ArgumentAs<ServiceRememberChoiseScanAllRemovableDrives>();
            return now && now->IsEnabled == wanted;
        };
        context.SendGuarded(std::move(change));
    }
    context.StartGui({"scanRemovableDrives"});
}

void RemovableDiskDialog::Scan() {
    timer_.stop();
    StartDriveScan(context_, drive_, remember_->isChecked());
    accept();
}

void RemovableDiskDialog::Draw(int, QPainter& painter, int w, int h) {
    Fill(painter, QRectF(0, 0, w, h), 0xFFFFFFFF);
    Fill(painter, QRectF(0, 0, w, kDriveHeader), 0xFF00597D);
    Fill(painter, QRectF(0, kDriveHeader, w, 4), 0xFF004866);
    DrawImage(painter, 164, QRectF(10, 10, 50, 50));
    // "Removable Disk %s \nis Detected!.": the drive's mount path on a line of its own
    // between the words around it (shortened in its middle only beyond the whole width);
    // the close link keeps its corner.
    const QString title = context_.Text(171);
    const qsizetype at = title.indexOf("%s");
    QStringList lines{title.left(at).trimmed(), drive_,
                      title.mid(at + 2).replace("\n", " ").simplified()};
    if (at < 0) lines = QStringList{title.simplified(), drive_};
    const QFont heading = HeaderFont(11, true);
    DrawWhiteText(painter, QPointF(70, 8), lines.join('\n'), heading, w - 70 - 36);
    const qreal below = 8 + QFontMetricsF(heading).lineSpacing() * lines.size() + 3;
    DrawWhiteText(painter, QPointF(70, below), context_.Text(172), HeaderFont(9, false));
}

}  // namespace Velnor::Tray
