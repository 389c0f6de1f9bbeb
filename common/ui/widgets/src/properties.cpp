#include "ui/widgets/properties.h"

#include <QLinearGradient>

#include <algorithm>
#include <cmath>

namespace Kestrin {

void NotifyPropertyChanged::PropertyChanged(const std::string& name) {
    // A copy of the name: listeners must not depend on the caller's string.
    const std::string key = name;
    const auto listeners = listeners_;
    for (const auto& [context, callback] : listeners) callback(context, this, key);
}

void NotifyPropertyChanged::AddListener(void* context, Callback callback) {
    listeners_.emplace_back(context, callback);
}

void NotifyPropertyChanged::RemoveListener(void* context, Callback callback) {
    for (auto it = listeners_.rbegin(); it != listeners_.rend(); ++it) {
        if (it->first == context && it->second == callback) {
            listeners_.erase(std::next(it).base());
            return;
        }
    }
}

bool NotifyPropertyChanged::SetValue(float& field, float value, const std::string& name) {
    return Change(field, value, name);
}

namespace UI {

WidgetProperty::WidgetProperty(Widget* owner) : owner_(owner) {
    AddListener(this, &WidgetProperty::InvalidateOwner);
}

WidgetProperty::WidgetProperty(const WidgetProperty& other)
    : NotifyPropertyChanged(other), owner_(other.owner_) {
    AddListener(this, &WidgetProperty::InvalidateOwner);
}

WidgetProperty& WidgetProperty::operator=(const WidgetProperty& other) {
    owner_ = other.owner_;
    return *this;
}

WidgetProperty::~WidgetProperty() { RemoveListener(this, &WidgetProperty::InvalidateOwner); }

void WidgetProperty::InvalidateOwner(void* context, NotifyPropertyChanged*, const std::string&) {
    auto* property = static_cast<WidgetProperty*>(context);
    if (property->owner_) property->owner_->Invalidate();
}

Font::Font(Widget* owner) : WidgetProperty(owner) {
    const DefaultFont& fallback = GetDefaultFont();
    family = fallback.family;
    size_ = fallback.pixel_height;
}

QFont Font::CreateFont() const {
    QFont font(family);
    // An unknown family resolves to the generic sans-serif face.
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(std::max(1, int(std::lround(size_))));
    font.setBold(style & kBold);
    font.setItalic(style & kItalic);
    font.setUnderline(style & kUnderline);
    return font;
}

void BorderRadius::SetUniformValue(int value) {
    if (uniform && top_left == value) return;
    top_left = top_right = bottom_right = bottom_left = value;
    uniform = true;
    PropertyChanged("UniformValue");
}

void Border::SetOwner(Widget* owner) {
    WidgetProperty::SetOwner(owner);
    radius.SetOwner(owner);
}

Border& Border::SetColor(Argb argb) {
    Change(colour_, argb, "Color");
    return *this;
}

Border& Border::SetWidth(int width) {
    Change(width_, width, "Width");
    return *this;
}

void Outline::SetSides(bool top, bool right, bool bottom, bool left) {
    Change(top_, top, "Top");
    Change(right_, right, "Right");
    Change(bottom_, bottom, "Bottom");
    Change(left_, left, "Left");
}

QPainterPath Outline::BuildPath(const QRectF& box) const {
    QPainterPath path;
    if (top_ && right_ && bottom_ && left_) {
        path.addRect(box);
        return path;
    }
    const QPointF tl = box.topLeft(), tr(box.x() + box.width(), box.y()),
                  br(box.x() + box.width(), box.y() + box.height()),
                  bl(box.x(), box.y() + box.height());
    auto line = [&path](QPointF from, QPointF to) {
        path.moveTo(from);
        path.lineTo(to);
    };
    if (top_) line(tl, tr);
    if (right_) line(tr, br);
    if (bottom_) line(br, bl);
    if (left_) line(bl, tl);
    return path;
}

Fill& Fill::SetStartColor(Argb argb) {
    Change(start_colour_, argb, "StartColor");
    return *this;
}

Fill& Fill::SetStopColor(Argb argb) {
    Change(stop_colour_, argb, "StopColor");
    return *this;
}

QBrush Fill::CreateBrush(const QRectF& area) const {
    if (start_colour_ == stop_colour_) return QBrush(ToColor(start_colour_));
    const bool start_is_low = start_position <= stop_position;
    const double low = start_is_low ? start_position : stop_position;
    const double high = start_is_low ? stop_position : start_position;
    const QColor low_colour = ToColor(start_is_low ? start_colour_ : stop_colour_);
    const QColor high_colour = ToColor(start_is_low ? stop_colour_ : start_colour_);
    if (high <= 0) return QBrush(high_colour);
    if (low >= 1) return QBrush(low_colour);

    auto mix = [&](double t) {
        const double f = std::clamp((t - low) / (high - low), 0.0, 1.0);
        auto channel = [f](int a, int b) { return int(std::lround(a + (b - a) * f)); };
        return QColor(channel(low_colour.red(), high_colour.red()),
                      channel(low_colour.green(), high_colour.green()),
                      channel(low_colour.blue(), high_colour.blue()),
                      channel(low_colour.alpha(), high_colour.alpha()));
    };
    QLinearGradient gradient(area.topLeft(),
                             vertical ? area.bottomLeft() : area.topRight());
    gradient.setSpread(QGradient::RepeatSpread);
    gradient.setColorAt(0.0, mix(0.0));
    if (low > 0) gradient.setColorAt(low, low_colour);
    if (high < 1) gradient.setColorAt(high, high_colour);
    gradient.setColorAt(1.0, mix(1.0));
    return QBrush(gradient);
}

}  // namespace UI
}  // namespace Kestrin
