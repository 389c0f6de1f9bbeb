#include "gui/pages/update_page.h"

#include <QPainter>
#include <QPainterPath>

#include <utility>

#include "gui/pages/manage_common.h"

namespace Velnor::Gui {

namespace {


struct StateRow {
    int text;
    int pixels;
    Kestrin::UI::Argb colour;
    bool refresh_date;
    Kestrin::UI::Argb accent;
};

constexpr Kestrin::UI::Argb kGreen = 0xFF75B243;
constexpr Kestrin::UI::Argb kRed = 0xFFED1C24;
constexpr Kestrin::UI::Argb kStatusColour = 0xFF424242;  // a text's own
constexpr StateRow kStates[] = {
    {108, 17, kGreen, true, kGreen},  // up to date after an update
    {450, 15, kRed, true, kRed},      // failed
    {108, 17, kGreen, true, kGreen},  // no update
    {455, 17, kGreen, false, kRed},   // updating
    {457, 17, kRed, true, kRed},      // stopped
    {458, 17, kRed, false, kRed},     // update needed
    {9018, 15, kRed, false, kRed},    // not set up
};

}  // namespace

UpdatePage::UpdatePage(GuiContext& context, QWidget* parent)
    : KestrinPage(context, kDialogId, parent) {
    for (ServiceEventKind kind :
         {ServiceEventKind::UpdateProgress, ServiceEventKind::UpdateApplied, ServiceEventKind::NoUpdate,
          ServiceEventKind::UpdateFailed, ServiceEventKind::Event29, ServiceEventKind::UpdateAvailable,
          ServiceEventKind::UpdatesNotSetUp})
        SubscribeEvent(static_cast<int32_t>(kind));
}

void UpdatePage::InitPage() {
    KestrinPage::InitPage();
    setObjectName("UpdatePage");
    ring_ = new Kestrin::UI::AdvancedProgressControl(this);
    ring_->setObjectName("5000");
    ring_->setGeometry(Edges(340, 73, 511, 244));
    ring_->show_main_ring = true;
    const auto text = [this](int id, int string, const QRect& rect, int alignment) {
        auto* label = new Kestrin::UI::AdvancedText(this);
        label->setObjectName(QString::number(id));
        label->setGeometry(rect);
        label->SetText(LoadString(string));
        label->horizontal_alignment = alignment;
        label->font.SetSize(11);
        return label;
    };
    text(1269, 564, Edges(162, 110, 352, 130), Kestrin::UI::kNear);
    text(1268, 565, Edges(515, 110, 685, 130), Kestrin::UI::kFar);
    status_ = text(1270, 454, Edges(180, 290, 670, 315), Kestrin::UI::kCentre);
    text(1271, 567, Edges(100, 25, 765, 45), Kestrin::UI::kNear)->trimming = 0;
    text(1272, 568, Edges(133, 45, 733, 65), Kestrin::UI::kNear)->trimming = 0;
    text(1273, 569, Edges(332, 265, 446, 285), Kestrin::UI::kNear);
    date_ = text(1274, 0, Edges(437, 265, 570, 285), Kestrin::UI::kNear);
    date_->SetText(Context().FormatDateTime());
    button_ = new Kestrin::UI::BasicButton(this);
    button_->setObjectName("311");
    button_->setText(LoadString(420));
    button_->LoadImage(514);
    button_->setGeometry(Edges(350, 335, 500, 376));
    connect(button_, &QAbstractButton::clicked, this, &UpdatePage::OnUpdate);
    // The status line says that the service is away; the versions and the date are not
    // drawn meanwhile.
    FollowService({}, {button_});
}

void UpdatePage::showEvent(QShowEvent* event) {
    KestrinPage::showEvent(event);
    button_->SetDescription(LoadString(420));
    OnServiceAway(ServiceAway());
}

void UpdatePage::OnServiceAway(bool away) {
    date_->SetText(Context().FormatDateTime());
    if (away) {
        // A running update's state ends with the connection: whatever it came to is the
        // service's to say once it is back.
        progress_ = 0;
        ring_->percent = 0;
        ring_->update();
        state_ = -1;
        accent_ = 0;
        SetButton(420, 514);
        SetStatus(Context().NotConnectedText(), 15, kRed);
        saying_away_ = true;
        update();
        return;
    }
    if (std::exchange(saying_away_, false)) {
        // The page's first look until the service tells of an update.
        SetStatus(LoadString(454), 11, kStatusColour);
        status_->font.style = Kestrin::UI::Font::kRegular;
    }
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::CheckForUpdates));
    // The versions and the date are the service's as they are now.
    Context().Cache().Refresh();
    update();
}

void UpdatePage::SetStatus(const QString& text, int pixels, Kestrin::UI::Argb colour) {
    status_->SetText(text);
    status_->font.SetSize(static_cast<float>(pixels));
    status_->font.style = Kestrin::UI::Font::kBold;
    status_->text_colour = colour;
    status_->Invalidate();
    status_->update();
}

void UpdatePage::SetButton(int text, uint32_t image) {
    button_->SetDescription(LoadString(text));
    button_->LoadImage(image);
    button_->Invalidate();
    button_->update();
}

void UpdatePage::SetUpdateState(int state) {
    const StateRow& row = kStates[state];
    state_ = state;
    if (row.refresh_date) date_->SetText(Context().FormatDateTime());
    SetStatus(LoadString(row.text), row.pixels, row.colour);
    if (state == kUpdating)
        SetButton(575, 574);
    else
        SetButton(420, 514);
    accent_ = row.accent;
    if (state != kUpdating) {
        // Only a running update fills the ring.
        progress_ = 0;
        ring_->percent = 0;
        ring_->update();
        update();
    }
}

void UpdatePage::OnUpdate() {
    if (progress_ != 0) {
        SetButton(420, 514);
        SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::StopUpdateDownload));
        return;
    }
    SetStatus(LoadString(112), 17, 0xFFDB8F00);
    SetButton(575, 254);
    SendRequest(ServiceRequest::MakeSimple(ServiceRequestKind::ApplyUpdatesNow));
}

void UpdatePage::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    // The context took the versions, the date and the update flag from the same events
    // before the page gets them.
    switch (static_cast<ServiceEventKind>(kind)) {
        case ServiceEventKind::UpdateProgress:
            SetUpdateState(kUpdating);
            if (auto* progress = dynamic_cast<ServiceUpdateProgressArgument*>(argument)) {
                progress_ = progress->Percent < 0 ? 0 : static_cast<uint64_t>(progress->Percent);
                ring_->percent = progress_;
                ring_->Invalidate();
                ring_->update();
            }
            return;
        case ServiceEventKind::NoUpdate:
            SetUpdateState(kNoUpdate);
            return;
        case ServiceEventKind::UpdateApplied:
            if (dynamic_cast<ServiceUpdateEventArguments*>(argument) == nullptr) return;
            SetUpdateState(kUpToDate);
            update();
            return;
        case ServiceEventKind::UpdateFailed:
            SetUpdateState(kFailed);
            return;
        case ServiceEventKind::UpdateAvailable:
            SetUpdateState(kUpdateNeeded);
            return;
        case ServiceEventKind::UpdatesNotSetUp:
            SetUpdateState(kNotSetUp);
            return;
        case ServiceEventKind::Event29:
            SetUpdateState(kStopped);
            return;
        default:
            return;
    }
}

bool UpdatePage::OnPageMessage(int message, int64_t wparam, int64_t lparam) {
    // The versions and the date follow the service's state (the date shows the loaded
    // signature set's, also while the page is open).
    if (message == kServiceStateChanged && date_ && state_ != kUpdating) {
        date_->SetText(Context().FormatDateTime());
        update();
    }
    return KestrinPage::OnPageMessage(message, wparam, lparam);
}

QString UpdatePage::ProgramVersionText() const {
    if (ServiceAway()) return {};
    return QString::number(Context().State().BuildNumber);
}

QString UpdatePage::DatabaseVersionText() const {
    if (ServiceAway()) return {};
    return QString::number(Context().State().VersionNumber);
}

void UpdatePage::Draw(int frame, QPainter& painter, int width, int height) {
    KestrinPage::Draw(frame, painter, width, height);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath band;
    band.addRoundedRect(QRectF(150, 142, 550, 50), 10, 10);
    painter.fillPath(band, QColor::fromRgba(0xFFF3F3F4));
    DrawResourceImage(painter, 563, QRectF(160, 154, 28, 31), 0xFF424242);
    DrawResourceImage(painter, 511, QRectF(665, 154, 25, 31), 0xFF424242);
    const QRectF ring(340, 73, 171, 171);
    painter.setBrush(Qt::white);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(ring);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor::fromRgba(0xFFF3F3F4), 27));
    painter.drawEllipse(ring.adjusted(13.5, 13.5, -13.5, -13.5));
    painter.setPen(QPen(QColor::fromRgba(0xFFECECED), 2));
    painter.drawEllipse(ring.adjusted(1, 1, -1, -1));
    DrawResourceImage(painter, 562, QRectF(406, 144, 40, 40), accent_);
    painter.setPen(QPen(QColor::fromRgba(0xFFBCBDC0), 7));
    painter.drawEllipse(QRectF(378, 111, 96, 96));
    painter.restore();
    QFont version = font();
    version.setPixelSize(9);
    version.setBold(true);
    painter.setFont(version);
    painter.setPen(QColor::fromRgba(0xFF666666));
    const int ascent = QFontMetrics(version).ascent();
    // The versions the service reported: never a fixed text.
    painter.drawText(QPoint(610, 160 + ascent), ProgramVersionText());
    painter.drawText(QPoint(200, 160 + ascent), DatabaseVersionText());
}

}  // namespace Velnor::Gui
