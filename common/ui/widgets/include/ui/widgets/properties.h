// Observable visual properties of the widgets: fonts, borders, corner radii, outlines and
// fills. Each property knows the widget that owns it; a setter that changes a value raises
// a change notification with the property's text key, and the property's own listener
// invalidates the owner, so the next paint draws the new value. Setting the stored value
// again raises nothing. A property without an owner changes silently.
//
// Properties are plain members of their widget; copies carry the values and the owner and
// register a listener of their own. User-interface thread only; notifications are
// synchronous.
#pragma once

#include <QBrush>
#include <QFont>
#include <QPainterPath>
#include <QRectF>
#include <QString>

#include <string>
#include <utility>
#include <vector>

#include "ui/widgets/widget.h"

namespace Kestrin {

class NotifyPropertyChanged {
  public:
    // Receives (context, sender, property name); the name lives only during the call.
    using Callback = void (*)(void* context, NotifyPropertyChanged* sender,
                              const std::string& name);

    NotifyPropertyChanged() { listeners_.reserve(2); }
    // A copy starts without listeners: registrations belong to their object.
    NotifyPropertyChanged(const NotifyPropertyChanged&) { listeners_.reserve(2); }
    NotifyPropertyChanged& operator=(const NotifyPropertyChanged&) { return *this; }
    virtual ~NotifyPropertyChanged() = default;

    // Calls every listener in registration order.
    virtual void PropertyChanged(const std::string& name);

    void AddListener(void* context, Callback callback);
    // Removes the last registration of this pair.
    void RemoveListener(void* context, Callback callback);

    // Stores value and raises name when it differs from field (also when either is NaN).
    bool SetValue(float& field, float value, const std::string& name);

  protected:
    // The setters of the other fields: store and raise name when the value differs.
    template <class T>
    bool Change(T& field, T value, const std::string& name) {
        if (field == value) return false;
        field = value;
        PropertyChanged(name);
        return true;
    }

  private:
    std::vector<std::pair<void*, Callback>> listeners_;
};

namespace UI {

class WidgetProperty : public NotifyPropertyChanged {
  public:
    explicit WidgetProperty(Widget* owner = nullptr);
    WidgetProperty(const WidgetProperty& other);
    WidgetProperty& operator=(const WidgetProperty& other);
    ~WidgetProperty() override;

    virtual void SetOwner(Widget* owner) { owner_ = owner; }
    Widget* Owner() const noexcept { return owner_; }

  private:
    static void InvalidateOwner(void* context, NotifyPropertyChanged* sender,
                                const std::string& name);
    Widget* owner_ = nullptr;
};

// Family and style are written directly (no notification); the size only through SetSize.
class Font : public WidgetProperty {
  public:
    enum Style : int { kRegular = 0, kBold = 1, kItalic = 2, kUnderline = 4 };
    explicit Font(Widget* owner = nullptr);

    QString family;
    int style = kRegular;

    float Size() const noexcept { return size_; }
    // Raises "Size".
    bool SetSize(float pixels) { return SetValue(size_, pixels, "Size"); }

    // The font at its pixel size; an unknown family falls back to a sans-serif face.
    QFont CreateFont() const;

  private:
    float size_ = 0;
};

class BorderRadius : public WidgetProperty {
  public:
    using WidgetProperty::WidgetProperty;
    // All four radii take the value; raises "UniformValue".
    void SetUniformValue(int radius);

    bool uniform = true;
    int top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
};

class Border : public WidgetProperty {
  public:
    explicit Border(Widget* owner = nullptr) : WidgetProperty(owner), radius(owner) {}
    void SetOwner(Widget* owner) override;

    // Raise "Color" and "Width"; they chain.
    Border& SetColor(Argb argb);
    Border& SetWidth(int width);
    Argb Color() const noexcept { return colour_; }
    int Width() const noexcept { return width_; }

    BorderRadius radius;

  private:
    int width_ = 0;
    Argb colour_ = 0;
};

class Outline : public WidgetProperty {
  public:
    using WidgetProperty::WidgetProperty;
    // Raises "Top", "Right", "Bottom", "Left" for each side that changed.
    void SetSides(bool top, bool right, bool bottom, bool left);
    bool Top() const noexcept { return top_; }
    bool Right() const noexcept { return right_; }
    bool Bottom() const noexcept { return bottom_; }
    bool Left() const noexcept { return left_; }

    // The selected sides of the box: a rectangle when all four are, else separate lines
    // in the order top, right, bottom, left.
    QPainterPath BuildPath(const QRectF& box) const;

  private:
    bool top_ = false, right_ = false, bottom_ = false, left_ = false;
};

class Fill : public WidgetProperty {
  public:
    using WidgetProperty::WidgetProperty;
    // Raise "StartColor" and "StopColor"; they chain.
    Fill& SetStartColor(Argb argb);
    Fill& SetStopColor(Argb argb);
    Argb StartColor() const noexcept { return start_colour_; }
    Argb StopColor() const noexcept { return stop_colour_; }
    // Either colour has some opacity.
    bool IsVisible() const noexcept { return (start_colour_ >> 24) || (stop_colour_ >> 24); }

    // The brush for painting inside area: solid when the colours are equal or both
    // positions lie on one side of 0..1; otherwise a gradient that changes only between
    // the two positions and stays constant outside them.
    QBrush CreateBrush(const QRectF& area) const;

    int vertical = 1;  // 1: top to bottom; 0: left to right
    float start_position = 0.0f;
    float stop_position = 1.0f;

  private:
    Argb start_colour_ = 0;
    Argb stop_colour_ = 0;
};

}  // namespace UI
}  // namespace Kestrin
