#include "ui/widgets/controls.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "kestrin/format.h"
#include "outline_pen.h"

namespace Kestrin::UI {

AdvancedCustomControl::AdvancedCustomControl(QWidget* parent, int frame_count)
    : QWidget(parent), Widget(frame_count) {}

void AdvancedCustomControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    PaintCached(painter, rect());
}

AdvancedImage::AdvancedImage(QWidget* parent) : AdvancedCustomControl(parent) {}

bool AdvancedImage::LoadImage(uint32_t id) {
    const bool loaded = image_.Load(id);
    Invalidate();
    return loaded;
}

void AdvancedImage::Draw(int, QPainter& painter, int w, int h) {
    if (!image_.IsLoaded()) return;
    const double iw = image_.GetWidth(), ih = image_.GetHeight();
    const double scale = std::min(w / iw, h / ih);
    const double dw = std::min(iw * scale, double(w));
    const double dh = std::min(ih * scale, double(h));
    const QRectF target((w - dw) * 0.5, (h - dh) * 0.5, dw, dh);
    image_.Draw(painter, target, colourise ? &tint_colour : nullptr);
}

AdvancedText::AdvancedText(QWidget* parent) : AdvancedCustomControl(parent), font(this) {}

void AdvancedText::SetText(const QString& text) {
    text_ = text;
    Invalidate();
}

QStringList AdvancedText::Lines() const {
    if (text_.isEmpty()) return {};
    const QFont shown = font.CreateFont();
    if (word_wrap) return WrapText(text_, shown, QSizeF(size()), trimming);
    return {TrimLine(text_, shown, width(), trimming)};
}

void AdvancedText::Draw(int, QPainter& painter, int w, int h) {
    if (text_.isEmpty()) return;
    if (background_colour >> 24) painter.fillRect(QRectF(0, 0, w, h), ToColor(background_colour));
    if (word_wrap) {
        const QFont shown = font.CreateFont();
        const QStringList lines = WrapText(text_, shown, QSizeF(w, h), trimming);
        const qreal line_height = QFontMetricsF(shown).lineSpacing();
        const qreal block = line_height * lines.size();
        qreal y = vertical_alignment == kCentre ? (h - block) / 2
                  : vertical_alignment == kFar  ? h - block
                                                : 0;
        for (const QString& line : lines) {
            DrawTrimmedText(painter, QRectF(0, y, w, line_height), line, shown,
                            ToColor(text_colour), horizontal_alignment, kNear, kTrimNone);
            y += line_height;
        }
        return;
    }
    DrawTrimmedText(painter, QRectF(0, 0, w, h), text_, font.CreateFont(), ToColor(text_colour),
                    horizontal_alignment, vertical_alignment, trimming);
}

AdvancedSwitch::AdvancedSwitch(QWidget* parent) : QAbstractButton(parent), Widget(2) {
    setFocusPolicy(Qt::StrongFocus);
    Resync();
}

void AdvancedSwitch::SetCheck(int state) {
    checked_ = state == 1;
    Resync();
    // Shown at once: a state set by the page must not wait for an unrelated repaint.
    update();
}

void AdvancedSwitch::Resync() { SetCurrentFrame(checked_ ? kChecked : kUnchecked); }

void AdvancedSwitch::Toggle() {
    checked_ = !checked_;
    Resync();
    update();
    emit clicked(checked_);
}

void AdvancedSwitch::Draw(int frame, QPainter& painter, int w, int h) {
    const QRect box(1, 1, w - 3, h - 3);  // left 1, top 1, right w - 2, bottom h - 2
    const double r = (h - 3) * 0.5;
    const int R = int(r);
    Argb knob;
    if (frame == kUnchecked) {
        StrokeOutline(painter, AddRoundedRectangle(box, R, R, R, R, 1), 0xFF000000, 1);
        knob = 0xFF000000;
    } else {
        painter.fillPath(AddRoundedRectangle(box, R, R, R, R, 0), ToColor(track_colour));
        knob = knob_colour;
    }
    const int e = 2;
    const double diameter = (r - e) * 2;
    const double y = e + 1;
    const double x = frame == kUnchecked ? e + 1 : w - 3 - e - diameter;
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(ToColor(knob));
    painter.drawEllipse(QRectF(x, y, diameter, diameter));
    painter.restore();
}

void AdvancedSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    PaintCached(painter, rect());
}

void AdvancedSwitch::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        disabled_ = !isEnabled();
        Resync();
    }
    QAbstractButton::changeEvent(event);
}

void AdvancedSwitch::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractButton::mousePressEvent(event);
    mouse_pressed_ = true;
    pointer_inside_ = true;
    Resync();
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

// The second press of a double click is a press like the first, so it toggles again.
void AdvancedSwitch::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void AdvancedSwitch::mouseMoveEvent(QMouseEvent* event) {
    if (mouse_pressed_) {
        const bool inside = rect().contains(event->position().toPoint());
        if (!inside && pointer_inside_) {
            Resync();
            pointer_inside_ = false;
        } else if (inside && !pointer_inside_) {
            pointer_inside_ = true;
            Resync();
        }
    }
    event->accept();
}

void AdvancedSwitch::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractButton::mouseReleaseEvent(event);
    const bool was_pressed = mouse_pressed_;
    mouse_pressed_ = false;
    if (was_pressed && rect().contains(event->position().toPoint())) {
        Toggle();
    } else if (space_held_) {
        Resync();
    }
    event->accept();
}

void AdvancedSwitch::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space) {
        if (!space_held_) {
            space_held_ = true;
            if (!mouse_pressed_) Resync();
        }
        event->accept();
        return;
    }
    if (space_held_) {
        // Another key while space is down cancels the toggle.
        space_held_ = false;
        if (!mouse_pressed_) Resync();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void AdvancedSwitch::keyReleaseEvent(QKeyEvent* event) {
    // Held keys repeat as press/release pairs; only the real release counts.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat() && space_held_) {
        space_held_ = false;
        if (!mouse_pressed_) Toggle();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Space) {
        event->accept();
        return;
    }
    QAbstractButton::keyReleaseEvent(event);
}

AdvancedProgressControl::AdvancedProgressControl(QWidget* parent)
    : AdvancedCustomControl(parent), status_font(this), time_font(this) {
    status_font.SetSize(12);
    status_font.style = Font::kBold;
    time_font.SetSize(11);
    now = [] { return int64_t(std::time(nullptr)); };
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &AdvancedProgressControl::Tick);
}

void AdvancedProgressControl::StartClock(int64_t start) {
    start_time = start;
    stopped = false;
    timer_.start();
}

void AdvancedProgressControl::StopClock() {
    stopped = true;
    timer_.stop();
}

void AdvancedProgressControl::Tick() {
    if (stopped) return;
    elapsed_text = FormatElapsed(now() - paused_seconds - start_time);
    Invalidate();
}

QString AdvancedProgressControl::FormatElapsed(int64_t seconds) {
    std::tm parts{};
    const std::time_t value = static_cast<std::time_t>(seconds);
    // Times before 1970 are refused, as the clock never reads one of them correctly.
    if (seconds < 0 || !gmtime_r(&value, &parts)) return elapsed_text;
    formatted_time = QString::fromStdU16String(
        Kestrin::Format(u"%.2d:%.2d:%.2d", parts.tm_hour, parts.tm_min, parts.tm_sec));
    return formatted_time;
}

namespace {

// One ring segment from 12 o'clock, clockwise: the outer pie less the inner one, built
// as one outline (outer arc out, inner arc back) so no seam shows along the radii.
QPainterPath RingSegment(const QRectF& outer, const QRectF& inner, double sweep) {
    QPainterPath path;
    if (sweep <= 0) return path;
    if (sweep >= 360) {
        path.setFillRule(Qt::OddEvenFill);
        path.addEllipse(outer);
        path.addEllipse(inner);
        return path;
    }
    path.arcMoveTo(outer, 90);
    path.arcTo(outer, 90, -sweep);
    path.arcTo(inner, 90 - sweep, sweep);
    path.closeSubpath();
    return path;
}

}  // namespace

void AdvancedProgressControl::Draw(int, QPainter& painter, int w, int h) {
    const QBrush text_brush(ToColor(0xFF000000));
    const QRectF outer(8, 8, w - 16, h - 16);
    const QRectF inner = outer.adjusted(12, 12, -12, -12);
    if (show_main_ring) {
        ring_thickness = 12;
        const double sweep = std::min(double(percent) * 360 / 100, 360.0);
        painter.fillPath(RingSegment(outer, inner, sweep),
                         ToColor(found_count <= 0 ? 0xFF7FC349 : 0xFFED1C24));
        painter.setPen(QPen(text_brush, 1));
        painter.setFont(time_font.CreateFont());
        painter.drawText(QRectF(64, 75, w, h), Qt::AlignLeft | Qt::AlignTop, elapsed_text);
        painter.setFont(status_font.CreateFont());
        painter.drawText(QRectF(60, 90, w, h), Qt::AlignLeft | Qt::AlignTop, status_text);
    }
    if (show_second_ring && second_total > 0) {
        const double sweep = std::min(double(second_done) * 360 / double(second_total), 360.0);
        painter.fillPath(RingSegment(outer, inner, sweep), ToColor(0xFF7FC349));
    }
}

}  // namespace Kestrin::UI
