#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

#include "outline_pen.h"
#include "ui/widgets/buttons.h"

namespace Kestrin::UI {
namespace {

void InitFont(Font& font, float pixels, int style) {
    font.SetSize(pixels);
    font.style = style;
}

void FillRect(QPainter& painter, const QRectF& box, Argb colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(box, ToColor(colour));
    painter.restore();
}

// The first and second line of a text split at "\n".
QString Line(const QString& text, int index) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    return index < lines.size() ? lines[index] : QString();
}

double LineHeight(const QFont& font) { return QFontMetricsF(font).height(); }

// The font a pixel smaller at a time, down to three quarters of its size, until the text
// fits the width; a text that still does not fit is trimmed when drawn.
QFont FittingFont(QFont font, const QString& text, double width) {
    const int smallest = std::max(1, font.pixelSize() * 3 / 4);
    while (font.pixelSize() > smallest && QFontMetricsF(font).horizontalAdvance(text) > width)
        font.setPixelSize(font.pixelSize() - 1);
    return font;
}

}  // namespace

BasicButton::BasicButton(QWidget* parent) : AdvancedButton(parent), caption_font(this) {
    InitFont(caption_font, 10, Font::kBold);
}

void BasicButton::Draw(int frame, QPainter& painter, int w, int h) {
    if (frame == kHoverFrame) FillRect(painter, QRectF(0, 0, w, h), 0xFF008CBE);
    if (frame == kPressedFrame) FillRect(painter, QRectF(0, 0, w, h), 0xFF0077A3);
    const int pad = int((h - h * 0.6) * 0.5);
    const Argb c = !isEnabled() ? 0xFFBBBBBB : Active(frame) ? 0xFFFFFFFF : 0xFF404041;
    QRectF box(pad, pad, w - 2 * pad, h - 2 * pad);
    if (Image().IsLoaded()) box.setWidth(box.width() - (h - pad));
    DrawTrimmedText(painter, box.translated(Shift(frame)), text(), caption_font.CreateFont(),
                    ToColor(c), kNear, kCentre);
    if (Image().IsLoaded()) {
        const QRectF square(w - h + pad, pad, h - 2 * pad, h - 2 * pad);
        DrawCircle(painter, square, c);
        DrawFittedImage(painter, square, 0.6, c);
    }
    if (frame == kNormal) StrokeFrame(painter, w, h, isEnabled() ? 0xFF404041 : 0xFFBBBBBB);
}

DashboardButton::DashboardButton(QWidget* parent) : AdvancedButton(parent), caption_font(this) {
    InitFont(caption_font, 12, Font::kBold);
}

void DashboardButton::Draw(int frame, QPainter& painter, int w, int h) {
    const int bar = 3;
    const int band = int(h * 0.4);
    const QRectF icon_square((w + band - h) / 2, 0, h - band, h - band);
    const QRectF caption_band(0, h - band, w, band - bar);
    FillRect(painter, QRectF(0, 0, w, h), 0xFFF4F2EC);
    FillRect(painter, QRectF(0, h - bar, w, bar), 0xFF00709A);
    if (Active(frame)) FillRect(painter, caption_band, 0xFF0080BC);
    if (Image().IsLoaded()) {
        QRectF square = icon_square;
        if (frame == kNormal) square.translate(0, 0.11 * (h - band));
        square.translate(Shift(frame));
        DrawFittedImage(painter, square, 0.6, Active(frame) ? 0xFF0080BC : 0xFF6D6E71);
    }
    if (!text().isEmpty()) {
        const QRectF box = caption_band.adjusted(3, 3, -3, -3).translated(Shift(frame));
        DrawTrimmedText(painter, box, ToUpperLocale(text()), caption_font.CreateFont(),
                        ToColor(Active(frame) ? 0xFFFFFFFF : 0xFF58585A), kCentre, kCentre);
    }
}

LinkButton::LinkButton(QWidget* parent) : AdvancedButton(parent), caption_font(this) {
    InitFont(caption_font, 12, Font::kBold);
}

void LinkButton::Draw(int frame, QPainter& painter, int w, int h) {
    if (background_colour != 0) FillRect(painter, QRectF(0, 0, w, h), background_colour);
    const int pad = int((h - h * 0.7) * 0.5);
    const Argb highlight = highlight_colour ? highlight_colour : 0xFF0077A3;
    const Argb normal = normal_colour ? normal_colour : 0xFFFFFFFF;
    QRectF box(pad, pad, w - 2 * pad, h - 2 * pad);
    if (Image().IsLoaded()) box.setWidth(box.width() - (h - pad));
    DrawTrimmedText(painter, box.translated(Shift(frame)), text(), caption_font.CreateFont(),
                    ToColor(Active(frame) ? highlight : normal), kNear, kCentre);
    if (Image().IsLoaded()) {
        const QRectF square(w - h + pad, pad, h - 2 * pad, h - 2 * pad);
        const Argb c = Active(frame) ? 0xFF0077A3 : normal;
        if (draw_icon_circle) {
            DrawCircle(painter, square, c);
            DrawFittedImage(painter, square, 0.6, c);
        } else {
            Image().Draw(painter, square, &c);
        }
    }
}

ManagedButton::ManagedButton(QWidget* parent)
    : AdvancedButton(parent), title_line_font(this), detail_font(this) {
    InitFont(title_line_font, 12, Font::kBold);
    InitFont(detail_font, 11, Font::kRegular);
}

void ManagedButton::Draw(int frame, QPainter& painter, int w, int h) {
    const int pad = int((h - h * 0.5) * 0.5);
    if (frame == kHoverFrame) FillRect(painter, QRectF(0, 0, w, h), 0xFF008CBE);
    if (frame == kPressedFrame) FillRect(painter, QRectF(0, 0, w, h), 0xFF0077A3);
    const Argb c = !isEnabled() ? 0xFFBBBBBB : Active(frame) ? 0xFFFFFFFF : 0xFF404041;
    const bool has_image = Image().IsLoaded();
    if (!text().isEmpty()) {
        const QPointF shift = Shift(frame);
        const double x = (has_image ? h - pad : pad) + shift.x();
        const double y = pad + shift.y();
        const double width = w - 2 * pad - (has_image ? h - pad : 0);
        const QFont title = title_line_font.CreateFont();
        const double first_height = LineHeight(title);
        DrawTrimmedText(painter, QRectF(x, y, width, first_height), Line(text(), 0), title,
                        ToColor(c), kNear, kCentre);
        if (text().count(QLatin1Char('\n')) >= 1) {
            const double y2 = y + first_height + pad * 0.5;
            QRectF second(x, y2, width, (h - 2 * pad) + y - y2);
            second.translate(shift);
            DrawTrimmedText(painter, second, Line(text(), 1), detail_font.CreateFont(), ToColor(c),
                            kNear, kCentre);
        }
    }
    if (has_image) DrawFittedImage(painter, QRectF(pad, pad, h - 2 * pad, h - 2 * pad), 0.6, c);
    if (frame == kNormal) StrokeFrame(painter, w, h, 0xFFDDDDDD);
}

NavigationButton::NavigationButton(QWidget* parent)
    : AdvancedButton(parent), title_line_font(this), detail_font(this) {
    InitFont(title_line_font, 12, Font::kBold);
    InitFont(detail_font, 11, Font::kRegular);
}

void NavigationButton::Draw(int frame, QPainter& painter, int w, int h) {
    const int d = 5;
    const int D = circle_diameter;
    const QRectF circle = QRectF((w - D) * 0.5, d, D, D).translated(Shift(frame));
    const bool disabled = !isEnabled();
    DrawCircle(painter, circle, disabled ? 0xFFCCCCCC : Active(frame) ? 0xFF404041 : 0xFF008CBE);
    DrawFittedImage(painter, circle, 0.6,
                    disabled ? 0xFFCCCCCC : Active(frame) ? 0xFF008CBE : 0xFF58585A);
    const QRectF text_box(d, d + D + d, w - 2 * d, h - (d + D + d + d));
    if (text().isEmpty()) return;
    const Argb c = disabled ? 0xFFCCCCCC : Active(frame) ? 0xFF008CBE : 0xFF404041;
    // A tile's lines are short texts: a long one is drawn smaller rather than cut.
    const QString heading = ToUpperLocale(Line(text(), 0));
    const QFont title = FittingFont(title_line_font.CreateFont(), heading, text_box.width());
    const QRectF first = QRectF(text_box.x(), text_box.y(), text_box.width(),
                                std::min(LineHeight(title), text_box.height()))
                             .translated(Shift(frame));
    DrawTrimmedText(painter, first, heading, title, ToColor(c), kCentre, kCentre);
    if (text().contains(QLatin1Char('\n'))) {
        const double y2 = first.bottom() + d * 0.5;
        QRectF second(text_box.x(), y2, text_box.width(), text_box.bottom() - y2);
        second.translate(Shift(frame));
        const QString detail = Line(text(), 1);
        DrawTrimmedText(painter, second, detail,
                        FittingFont(detail_font.CreateFont(), detail, second.width()), ToColor(c),
                        kCentre, kNear);
    }
}

ToolbarButton::ToolbarButton(QWidget* parent) : AdvancedButton(parent), caption_font(this) {
    InitFont(caption_font, 11, Font::kBold);
}

void ToolbarButton::DrawCaption(QPainter& painter, const QString& text, const QFont& font,
                                Argb colour, int frame, int w, int h, int margin,
                                bool has_image) {
    QRectF box(h, margin, w - 2 * margin, h - 2 * margin);
    if (has_image) box.setWidth(box.width() - (h - margin));
    DrawTrimmedText(painter, box.translated(Shift(frame)), text, font, ToColor(colour), kNear,
                    kCentre);
}

void ToolbarButton::Draw(int frame, QPainter& painter, int w, int h) {
    const int pad = int((h - h * 0.6) * 0.5);
    const Argb c = isEnabled() ? enabled_colour : disabled_colour_value;
    if (Image().IsLoaded()) {
        const QRectF square(pad, pad, h - 2 * pad, h - 2 * pad);
        DrawCircle(painter, square, c);
        DrawFittedImage(painter, square, 0.6, c);
    }
    DrawCaption(painter, text(), caption_font.CreateFont(), c, frame, w, h, pad,
                Image().IsLoaded());
}

ActivityButton::ActivityButton(QWidget* parent) : AdvancedButton(parent), caption_font(this) {
    InitFont(caption_font, 15, Font::kBold);
}

namespace {

// The tray buttons' icon: in the square (m, m, h - 2m, h - 2m), fitted at 0.8, tinted by
// state, shifted when pressed; the caption from x = h.
QRectF TrayIconBox(int frame, int h) {
    const int m = int(h * 0.1);
    QRectF box(m, m, h - 2 * m, h - 2 * m);
    if (frame == AdvancedButton::kPressedFrame) box.translate(1, 1);
    return box;
}

Argb TrayIconColour(int frame) { return frame == AdvancedButton::kNormal ? 0xFF696968 : 0xFF007099; }

}  // namespace

void ActivityButton::Draw(int frame, QPainter& painter, int w, int h) {
    FillRect(painter, QRectF(0, 0, w, h), background_colour);
    const QRectF box = TrayIconBox(frame, h);
    DrawFittedImage(painter, box, 0.8, TrayIconColour(frame));
    ToolbarButton::DrawCaption(painter, text(), caption_font.CreateFont(),
                               isEnabled() ? text_colour[0] : disabled_colour, frame, w, h,
                               int(h * 0.1), Image().IsLoaded());
}

MenuButton::MenuButton(QWidget* parent) : AdvancedButton(parent), caption_font(this) {
    InitFont(caption_font, 9, Font::kBold);
}

void MenuButton::Draw(int frame, QPainter& painter, int w, int h) {
    const QRectF box = TrayIconBox(frame, h);
    if (Image().IsLoaded()) {
        DrawCircle(painter, box, 0xFFFFFFFF);
        DrawFittedImage(painter, box, 0.8, TrayIconColour(frame));
    }
    ToolbarButton::DrawCaption(painter, text(), caption_font.CreateFont(),
                               isEnabled() ? text_colour[0] : disabled_colour, frame, w, h,
                               int(h * 0.1), Image().IsLoaded());
}

}  // namespace Kestrin::UI
