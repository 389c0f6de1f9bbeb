#include "gui/pages/kestrin_page.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

namespace Velnor::Gui {

using Kestrin::UI::AdvancedButton;
using Kestrin::UI::Argb;

KestrinPage::KestrinPage(GuiContext& context, int dialog_id, QWidget* parent)
    : GuiDialog(context.Bridge(), dialog_id, parent), context_(context) {
    setObjectName(QString("page%1").arg(dialog_id));
    // A child page, never a window of its own.
    setWindowFlags(Qt::Widget);
}

KestrinPage::~KestrinPage() = default;

QString KestrinPage::LoadString(int id) const { return context_.Resources().LoadString(id); }

void KestrinPage::InitPage() {
    if (back_button_) return;
    back_button_ = new Kestrin::UI::BasicButton(this);
    back_button_->setObjectName("backButton");
    back_button_->setText(LoadString(kBackText));
    back_button_->setGeometry(0, 0, 50, 14);
    back_button_->LoadImage(kBackImage);
    // The main window's header carries the Back link; the page's own button stays hidden.
    back_button_->hide();
    connect(back_button_, &QAbstractButton::clicked, this, &KestrinPage::OnBack);
}

void KestrinPage::Draw(int frame, QPainter& painter, int width, int height) {
    FillBox(painter, QRectF(0, 0, width, height), 0xFFFFFFFF);
    Kestrin::UI::ResourceImage corner;
    if (!corner.Load(kPageCornerImage)) return;
    const QSizeF half = corner.Size() / 2;
    corner.Draw(painter, QRectF(QPointF(width - half.width(), height - half.height()), half));
}

void KestrinPage::AddFooterButton(AdvancedButton* button) {
    for (int state = 0; state < 3; ++state) {
        button->frame_border[state].SetWidth(0);
        button->frame_border[state].radius.SetUniformValue(0);
    }
    button->state_fill[AdvancedButton::kNormal].SetStartColor(0).SetStopColor(0);
    button->state_fill[AdvancedButton::kPressedFrame].SetStartColor(0).SetStopColor(0);
    const Argb hover = button->Menu() ? 0 : 0xFFF6F9FB;
    button->state_fill[AdvancedButton::kHoverFrame].SetStartColor(hover).SetStopColor(hover);
    if (button->Menu()) {
        button->dropdown_outline.SetSides(true, true, true, true);
        button->frame_border[AdvancedButton::kNormal].SetColor(0xFFCFD8DC);
        button->frame_border[AdvancedButton::kHoverFrame].SetColor(0xFFB0BEC5);
        button->frame_border[AdvancedButton::kPressedFrame].SetColor(0xFFB0BEC5);
    }
    button->Invalidate();
    footer_controls_.push_back(button);
    LayoutHeaderAndFooter();
}

void KestrinPage::LayoutHeaderAndFooter() {
    if (back_button_) {
        const int h = kHeaderHeight;
        const int m = 10;
        const QFont font = back_button_->caption_font.CreateFont();
        const int caption = int(QFontMetricsF(font).horizontalAdvance(back_button_->text()));
        back_button_->setGeometry(15, m, 30 + caption, h - 2 * m);
    }
    const int f = kFooterHeight;
    const int bottom = height();
    int x = 13;
    for (QWidget* control : footer_controls_) {
        const int top = bottom + (f - control->height()) / 2 - f;
        control->move(x, top);
        x += control->width();
    }
}

void KestrinPage::SetBackTarget(int dialog_id, const QString& parent_title) {
    back_target_ = dialog_id;
    if (back_button_) {
        back_button_->setText(parent_title);
        back_button_->Invalidate();
    }
}

void KestrinPage::OnBack() {
    if (back_target_ != 0) NavigateTo(back_target_);
}

void KestrinPage::NavigateTo(int dialog_id) { emit navigateRequested(dialog_id); }

void KestrinPage::ShowScanProgressPage(int scan_type) {
    emit mainWindowMessage(kSelectScanType, scan_type, 0);
}

bool KestrinPage::OnPageMessage(int message, int64_t, int64_t) {
    if (message == kRefreshPage || message == kServiceStateChanged) {
        Invalidate();
        return true;
    }
    return false;
}

void KestrinPage::showEvent(QShowEvent* event) {
    GuiDialog::showEvent(event);
    LayoutHeaderAndFooter();
    if (follows_service_) ShowPresence();
}

void KestrinPage::FollowService(const QRect& notice_place, std::vector<QWidget*> acting) {
    follows_service_ = true;
    for (QWidget* control : acting) acting_.emplace_back(control);
    if (!notice_place.isEmpty()) {
        away_notice_ = new QLabel(context_.NotConnectedText(), this);
        away_notice_->setObjectName("serviceAwayNotice");
        away_notice_->setGeometry(notice_place);
        away_notice_->setAlignment(Qt::AlignCenter);
        away_notice_->setWordWrap(true);
        // Over the (empty) list where the page's data would be.
        away_notice_->raise();
    }
    ShowPresence();
    connect(&context_, &GuiContext::reportedChanged, this, [this](bool reported) {
        ShowPresence();
        if (isVisible()) OnServiceAway(!reported);
    });
}

void KestrinPage::ShowPresence() {
    const bool away = ServiceAway();
    if (away_notice_) away_notice_->setVisible(away);
    for (const QPointer<QWidget>& control : acting_) {
        if (!control) continue;
        control->setEnabled(!away);
        control->update();
    }
}

void KestrinPage::keyPressEvent(QKeyEvent* event) {
    // QDialog closes on Escape and presses the default button on Enter; a page does
    // neither.
    switch (event->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Enter:
        case Qt::Key_Return:
            event->accept();
            return;
        default:
            GuiDialog::keyPressEvent(event);
    }
}

PlaceholderPage::PlaceholderPage(GuiContext& context, int dialog_id, QWidget* parent)
    : KestrinPage(context, dialog_id, parent) {}

void PlaceholderPage::Draw(int frame, QPainter& painter, int width, int height) {
    KestrinPage::Draw(frame, painter, width, height);
    painter.setPen(QColor(0xFF, 0xFF, 0xFF).darker(250));
    painter.drawText(QRect(0, 0, width, height), Qt::AlignCenter, windowTitle());
}

void FillBox(QPainter& painter, const QRectF& box, Argb colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(box, Kestrin::UI::ToColor(colour));
    painter.restore();
}

QFont PixelFont(float pixels, int style) {
    Kestrin::UI::Font font;
    font.SetSize(pixels);
    font.style = style;
    return font.CreateFont();
}

SerializedObject MakeScanFiles(ServiceRequestKind kind, const QStringList& paths,
                               const QString& task_name) {
    ServiceScanFilesRequest request;
    for (const QString& path : paths) request.Paths.push_back(path.toStdU16String());
    request.TaskName = task_name.toStdU16String();
    if (kind == ServiceRequestKind::ScanRemovableDrives)
        return ServiceRequest::Make<ServiceRequestKind::ScanRemovableDrives>(request);
    return ServiceRequest::Make<ServiceRequestKind::ScanFiles>(request);
}

void DrawImageColorized(QPainter& painter, const QImage& image, const QRectF& target,
                        Argb tint) {
    if (image.isNull()) return;
    painter.drawImage(target, Kestrin::UI::ColorizeImage(image, tint));
}

bool DrawResourceImage(QPainter& painter, uint32_t id, const QRectF& target, Argb tint) {
    Kestrin::UI::ResourceImage image;
    if (!image.Load(id)) return false;
    image.Draw(painter, target, &tint);
    return true;
}

bool DrawResourceImage(QPainter& painter, uint32_t id, const QRectF& target) {
    Kestrin::UI::ResourceImage image;
    if (!image.Load(id)) return false;
    image.Draw(painter, target);
    return true;
}

}  // namespace Velnor::Gui
