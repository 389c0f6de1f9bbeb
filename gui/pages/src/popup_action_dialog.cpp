#include "gui/pages/popup_action_dialog.h"

#include <QPainter>

#include "gui/pages/kestrin_page.h"
#include "gui/pages/link_text.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/controls.h"

namespace Velnor::Gui {

const DialogTemplate& PopupActionDialog::Template() {
    static const DialogTemplate dialog{
        kDialogId,
        234,
        142,
        {
            {kCloseButton, "button", "X", 215, 2, 13, 14},
            {kTitle, "text", "Threat detected", 48, 30, 180, 18},
            {kText, "text", "Object:", 10, 58, 216, 63},
            {kNoId, "frame", "", 0, 0, 235, 17},
            {kNoId, "static", "VELNOR", 5, 4, 96, 8},
            {kNotificationsButton, "button", "2 notifications", 164, 2, 50, 14},
            {kImage, "image", "", 6, 24, 36, 30},
            {kActionLink, "link", "Scan device", 11, 59, 214, 38},
        }};
    return dialog;
}

PopupActionDialog::PopupActionDialog(GuiContext& context, QWidget* owner)
    : GuiDialog(context.Bridge(), kDialogId, owner) {
    // A window of its own in the screen's corner, owned by (and closed with) its owner.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setObjectName("popupActionDialog");
    const DialogTemplate& layout = Template();
    setFixedSize(TemplateSize(layout));

    auto* close = new Kestrin::UI::LinkButton(this);
    close->setObjectName("popupClose");
    close->setText("X");
    close->normal_colour = 0xFF58585A;
    close->setGeometry(ControlRect(*layout.Find(kCloseButton)));
    connect(close, &QAbstractButton::clicked, this, &QDialog::reject);

    auto* brand = new Kestrin::UI::AdvancedText(this);
    brand->font.style = Kestrin::UI::Font::kBold;
    brand->SetText("VELNOR");
    brand->setGeometry(DialogUnitsToPixels(5, 4, 96, 8));

    image_ = new Kestrin::UI::AdvancedImage(this);
    image_->setGeometry(ControlRect(*layout.Find(kImage)));
    title_ = new Kestrin::UI::AdvancedText(this);
    title_->setObjectName("popupTitle");
    title_->font.style = Kestrin::UI::Font::kBold;
    title_->font.SetSize(14);
    title_->vertical_alignment = Kestrin::UI::kCentre;
    title_->setGeometry(ControlRect(*layout.Find(kTitle)));
    title_->SetText(layout.Find(kTitle)->text);
    text_ = new Kestrin::UI::AdvancedText(this);
    text_->setObjectName("popupText");
    text_->setGeometry(ControlRect(*layout.Find(kText)));
    text_->SetText(layout.Find(kText)->text);
    action_ = new LinkText(this);
    action_->setObjectName("popupAction");
    action_->StyleAsLink();
    connect(action_, &LinkText::clicked, this, &PopupActionDialog::OnAction);
    const TemplateControl& link = *layout.Find(kActionLink);
    // The link sits on the last line of the text's box.
    QRect link_rect = ControlRect(link);
    link_rect.setTop(link_rect.bottom() - 18);
    action_->setGeometry(link_rect);
    action_->SetText(link.text);
    action_->hide();
}

void PopupActionDialog::SetContent(const QString& title, const QString& text, uint32_t image,
                                   const QString& path, const QString& action_text) {
    title_->SetText(title);
    text_->SetText(text);
    if (image != 0) image_->LoadImage(image);
    path_ = path;
    action_->SetText(action_text);
    action_->setVisible(!action_text.isEmpty());
}

void PopupActionDialog::OnAction() {
    const QStringList paths{path_};
    SendRequest(MakeScanFiles(ServiceRequestKind::ScanFiles, paths))
        ->Then([this](const ServiceResponse&) { hide(); });
}

void PopupActionDialog::Draw(int, QPainter& painter, int width, int height) {
    Kestrin::UI::Fill fill;
    fill.start_position = 0.625f;
    fill.stop_position = 1.6166667f;
    fill.SetStartColor(0xFFFBFCFC).SetStopColor(0xFFCCCCCC);
    const QRectF area(0, 0, width, height);
    painter.fillRect(area, fill.CreateBrush(area));
}

void PopupActionDialog::showEvent(QShowEvent* event) {
    GuiDialog::showEvent(event);
    const QRect area = WorkArea(this);
    move(area.right() + 1 - width(), area.bottom() + 1 - height());
    Invalidate();
}


}  // namespace Velnor::Gui
