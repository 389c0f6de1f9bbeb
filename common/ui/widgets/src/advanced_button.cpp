#include <QEnterEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "kestrin/format.h"
#include "outline_pen.h"
#include "ui/widgets/buttons.h"

namespace Kestrin::UI {

AdvancedButton::AdvancedButton(QWidget* parent)
    : QAbstractButton(parent),
      Widget(3),
      dropdown_outline(this),
      progress_fill(this),
      text_font(this),
      title_font(this),
      description_font(this),
      dropdown_label_font(this),
      progress_font(this) {
    setAttribute(Qt::WA_Hover, true);
    for (auto& fill : accent_fills) fill.SetOwner(this);
    for (auto* borders : {&frame_border, &image_separator, &dropdown_separator}) {
        for (auto& border : *borders) border.SetOwner(this);
    }
    for (auto& fill : state_fill) fill.SetOwner(this);

    accent_fills[1].SetStartColor(0xFF77D200).SetStopColor(0xFF5A9300);
    accent_fills[2].SetStartColor(0xFFF44336).SetStopColor(0xFFC62828);
    accent_fills[3].SetStartColor(0xFFFF9800).SetStopColor(0xFFF57C00);
    accent_fills[4].SetStartColor(0xFFF44336).SetStopColor(0xFFC62828);
    frame_border[0].SetColor(0).SetWidth(1).radius.SetUniformValue(0);
    frame_border[1].SetColor(0xFFCFD8DC).SetWidth(1).radius.SetUniformValue(0);
    frame_border[2].SetColor(0xFFCFD8DC).SetWidth(1).radius.SetUniformValue(0);
    for (auto& separator : dropdown_separator) separator.SetColor(0xFFCCCCCC).SetWidth(1);
    dropdown_outline.SetSides(false, false, false, true);
    state_fill[1].SetStartColor(0xFFECEFF1).SetStopColor(0xFFECEFF1);
    state_fill[2].SetStartColor(0xFFECEFF1).SetStopColor(0xFFECEFF1);
    progress_fill.SetStartColor(0xFF91C7D6).SetStopColor(0xFF91C7D6);

    const float x = GetDefaultFont().pixel_height;
    text_font.SetSize(x);
    title_font.SetSize(x * 1.2222222f);
    description_font.SetSize(x * 0.8888889f);
    dropdown_label_font.SetSize(x * 0.8888889f);
    progress_font.SetSize(x * 1.0555556f);
}

void AdvancedButton::SetState(uint32_t bits, bool on) {
    state_ = on ? (state_ | bits) : (state_ & ~bits);
    SetCurrentFrame((state_ & kPressed) ? kPressedFrame : (state_ & kHover) ? kHoverFrame : kNormal);
}

bool AdvancedButton::LoadImage(uint32_t id) {
    const bool loaded = image_.Load(id);
    Invalidate();
    return loaded;
}

void AdvancedButton::SetDescription(const QString& description) {
    if (description.isEmpty()) return;
    const QString current = text();
    const qsizetype newline = current.indexOf(QLatin1Char('\n'));
    setText(newline >= 0 ? current.left(newline) + QLatin1Char('\n') + description : description);
    Invalidate();
}

void AdvancedButton::SetMenu(QMenu* menu) {
    menu_ = menu;
    Invalidate();
}

QPainterPath AdvancedButton::BuildBorderPath(int state, int w, int h) const {
    const BorderRadius& r = frame_border[state].radius;
    return AddRoundedRectangle(QRect(0, 0, w, h), r.top_left, r.top_right, r.bottom_right,
                               r.bottom_left, 0);
}

QString AdvancedButton::ProgressText(double percent) const {
    return QString::fromStdU16String(Kestrin::Format(progress_format.toStdU16String(), percent));
}

void AdvancedButton::Draw(int frame, QPainter& painter, int w, int h) {
    const int state = std::clamp(frame, 0, 2);
    DrawBackground(painter, state, w, h);
    DrawImage(painter, state, w, h);
    DrawText(painter, state, w, h);
}

void AdvancedButton::DrawBackground(QPainter& painter, int state, int w, int h) {
    if (state_fill[state].IsVisible()) {
        painter.fillPath(BuildBorderPath(state, w, h), state_fill[state].CreateBrush(QRectF(0, 0, w, h)));
    }
    DrawProgress(painter, state, w, h);
    if (HasMenu()) {
        const int L = dropdown_label_width;
        if (accent_index > 0 && accent_index < int(accent_fills.size())) {
            painter.save();
            painter.setClipPath(BuildBorderPath(state, w, h));
            painter.fillRect(QRectF(w - h, 0, h, h),
                             accent_fills[accent_index].CreateBrush(QRectF(w - h, 0, h, h)));
            painter.restore();
        }
        const Border& separator = dropdown_separator[state];
        if (separator.Width() > 0) {
            StrokeOutline(painter, dropdown_outline.BuildPath(QRectF(w - h - L, 0, h + L - 1, h - 1)),
                          separator.Color(), separator.Width());
        }
        const double m = image_scale * h;
        const double x0 = w - h + (h - m) * 0.5;
        const double y0 = (h - image_scale * 0.5 * h) * 0.5;
        QPainterPath arrow;
        arrow.moveTo(x0, y0);
        arrow.lineTo(x0 + m, y0);
        arrow.lineTo(x0 + m * 0.5, y0 + image_scale * 0.5 * h);
        arrow.closeSubpath();
        painter.fillPath(arrow, ToColor(accent_index != 0 ? 0xB3FFFFFF : image_colour[state]));
    }
    const Border& border = frame_border[state];
    if (border.Width() > 0 && (border.Color() >> 24)) {
        StrokeOutline(painter, BuildBorderPath(state, w - 1, h - 1), border.Color(), border.Width());
    }
}

void AdvancedButton::DrawProgress(QPainter& painter, int state, int w, int h) {
    if (progress_total == 0) return;
    const int left = image_.IsLoaded() ? h : 0;
    const int right = left + int(double(w - left) * progress_done / progress_total);
    painter.save();
    painter.setClipPath(BuildBorderPath(state, w, h));
    painter.fillRect(QRectF(left, 0, right - left, h), progress_fill.CreateBrush(QRectF(0, 0, w, h)));
    painter.restore();
}

void AdvancedButton::DrawImage(QPainter& painter, int state, int w, int h) {
    if (!image_.IsLoaded()) return;
    QRectF area(0, 0, w, h);
    if (!text().isEmpty()) {
        area = QRectF(0, 0, h, h);
        const Border& separator = image_separator[state];
        if (separator.Width() > 0) {
            QPainterPath line;
            line.moveTo(h, 0);
            line.lineTo(h, h);
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing, false);
            StrokeOutline(painter, line, separator.Color(), separator.Width());
            painter.restore();
        }
    }
    const QRectF target = FitImageSize(image_.Size(), area, image_scale).translated(Shift(state));
    if (colourise_image) {
        const Argb colour = isEnabled() ? image_colour[state] : disabled_colour;
        image_.Draw(painter, target, &colour);
    } else {
        image_.Draw(painter, target);
    }
}

void AdvancedButton::DrawText(QPainter& painter, int state, int w, int h) {
    const QString full = text();
    if (full.isEmpty()) return;
    const bool disabled = !isEnabled();
    const int p = text_padding;
    QRectF box(p, p, w - 2 * p, h - 2 * p);
    if (image_.IsLoaded()) {
        const int e = image_separator[state].Width() >= 1 ? h : h - p;
        box.setLeft(box.left() + e);
    }
    if (HasMenu()) box.setWidth(box.width() - (h + dropdown_label_width));

    QRectF progress_box;
    const QFont progress = progress_font.CreateFont();
    if (progress_total > 0) {
        // Measured with the widest text, so the title does not move while the value grows.
        const QRectF widest = MeasureString(ProgressText(100.0), progress);
        progress_box = QRectF(box.right() - widest.width(), box.top(), widest.width(),
                              std::min(widest.height(), box.height()));
    }
    box.translate(Shift(state));
    progress_box.translate(Shift(state));

    const int horizontal = !image_.IsLoaded() && !HasMenu() ? kCentre : kNear;
    const qsizetype newline = full.indexOf(QLatin1Char('\n'));
    if (newline >= 0) {
        const QString title = full.left(newline);
        const QString description = full.mid(newline + 1);
        const QFont title_qfont = title_font.CreateFont();
        const QFont description_qfont = description_font.CreateFont();
        const double title_height =
            std::min(MeasureString(title, title_qfont).height(), box.height());
        const double description_height =
            std::min(description.isEmpty() ? 0.0 : MeasureString(description, description_qfont).height(),
                     box.height() - title_height);
        const double top = box.top() + (box.height() - (title_height + description_height)) * 0.5;
        QRectF title_box(box.left(), top, box.width(), title_height);
        if (progress_total > 0) title_box.setWidth(title_box.width() - progress_box.width());
        const QRectF description_box(box.left(), top + title_height, box.width(), description_height);
        DrawTrimmedText(painter, title_box, title, title_qfont,
                        ToColor(disabled ? disabled_colour : title_colour[state]), horizontal, kNear);
        DrawTrimmedText(painter, description_box, description, description_qfont,
                        ToColor(disabled ? disabled_colour : description_colour[state]), horizontal,
                        kNear);
    } else {
        DrawTrimmedText(painter, box, full, text_font.CreateFont(),
                        ToColor(disabled ? disabled_colour : text_colour[state]), horizontal, kCentre);
    }
    if (HasMenu() && !dropdown_label.isEmpty()) {
        const int L = dropdown_label_width;
        const int M = dropdown_label_margin;
        DrawTrimmedText(painter, QRectF(w - h - L + M, 0, L - M, h), dropdown_label,
                        dropdown_label_font.CreateFont(),
                        ToColor(disabled ? disabled_colour : dropdown_label_colour[state]), kNear,
                        kCentre);
    }
    if (progress_total > 0) {
        DrawTrimmedText(painter, progress_box, ProgressText(progress_done * 100.0 / progress_total),
                        progress, ToColor(progress_text_colour[state]), kFar, kNear);
    }
}

void AdvancedButton::DrawFittedImage(QPainter& painter, const QRectF& box, double factor,
                                     Argb colour) const {
    if (!image_.IsLoaded()) return;
    image_.Draw(painter, FitImageSize(image_.Size(), box, factor), &colour);
}

void AdvancedButton::DrawCircle(QPainter& painter, const QRectF& square, Argb colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(ToColor(colour), 1));
    painter.drawEllipse(square.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.restore();
}

void AdvancedButton::paintEvent(QPaintEvent*) {
    // The pressed frame shows whenever the control reports itself down, wherever the
    // pointer is.
    SetState(kPressed, isDown());
    QPainter painter(this);
    PaintCached(painter, rect());
}

void AdvancedButton::enterEvent(QEnterEvent* event) {
    SetState(kHover, true);
    update();
    QAbstractButton::enterEvent(event);
}

void AdvancedButton::leaveEvent(QEvent* event) {
    SetState(kHover, false);
    update();
    QAbstractButton::leaveEvent(event);
}

void AdvancedButton::mousePressEvent(QMouseEvent* event) {
    if (menu_ && event->button() == Qt::LeftButton) {
        // The menu replaces the click: its commands go to whoever listens to its actions.
        const QPoint corner = mapToGlobal(QPoint(width(), height()));
        const QSize size = menu_->sizeHint();
        menu_->popup(QPoint(corner.x() - size.width(), corner.y()));
        event->accept();
        return;
    }
    QAbstractButton::mousePressEvent(event);
}

void AdvancedButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) Invalidate();
    QAbstractButton::changeEvent(event);
}

}  // namespace Kestrin::UI
