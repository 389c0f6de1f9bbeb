// The painting interface that every custom-drawn control, page and dialog of the desktop
// programs implements, and the drawing routines they share.
//
// A widget draws each of its visual states ("frames": normal, hover, pressed, ...) through
// Draw; the control's paintEvent draws the current frame. Qt double-buffers every window,
// so no frame is kept between paints, and a state change is a repaint. Metrics are Qt's
// logical pixels (the 96-DPI pixels of the layouts); Qt scales them to the screen.
//
// User-interface thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class QPainter;
class QSvgRenderer;
class QWidget;

namespace Kestrin::UI {

// An ARGB colour as the layouts give it (0xAARRGGBB).
using Argb = uint32_t;
inline QColor ToColor(Argb argb) {
    return QColor::fromRgba(static_cast<QRgb>(argb));
}

class Widget {
  public:
    // A widget with frame_count frames (at least 1), showing frame 0.
    explicit Widget(int frame_count);
    virtual ~Widget() = default;
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;

    // The window that carries the widget.
    virtual QWidget* GetWnd() = 0;
    const QWidget* GetWnd() const { return const_cast<Widget*>(this)->GetWnd(); }

    // Paints the given frame into a width x height area whose background already holds
    // what lies behind the widget.
    virtual void Draw(int frame, QPainter& painter, int width, int height) = 0;

    // Asks for a repaint with fresh drawing (after a property or text changed).
    virtual void Invalidate();

    // Called after the current frame changed.
    virtual void OnFrameChanged(int previous, int current) {}

    int FrameCount() const noexcept { return frame_count_; }
    int CurrentFrame() const noexcept { return current_frame_; }

    // While suppressed, PaintCached draws nothing (owners freeze a widget's picture this
    // way; the library never sets it).
    bool PaintingSuppressed() const noexcept { return painting_suppressed_; }
    void SetPaintingSuppressed(bool suppressed) noexcept { painting_suppressed_ = suppressed; }

    // Draws the current frame over the area; the controls call it from paintEvent.
    void PaintCached(QPainter& painter, const QRect& area);

    // The frame drawn alone on the background colour, at the given device pixel ratio
    // (1.5 gives 1.5 device pixels per logical pixel).
    QImage RenderFrame(int frame, QSize size, qreal device_pixel_ratio,
                       QColor background = Qt::transparent);

  protected:
    // Stores the frame and notifies OnFrameChanged when it differs.
    void SetCurrentFrame(int frame);

  private:
    const int frame_count_;
    int current_frame_ = 0;
    bool painting_suppressed_ = false;
};

// The upper-cased display text in the system's locale (linguistic casing: a Turkish
// locale maps a dotted i to a dotted capital I).
QString ToUpperLocale(const QString& text);

// The face name and pixel height of the system font, read once per process.
struct DefaultFont {
    QString family;
    float pixel_height = 0;
};
const DefaultFont& GetDefaultFont();

// The outline of a box with four corner radii (top-left, top-right, bottom-right,
// bottom-left); a radius of 0 or less gives a square corner. The right and bottom edges
// move in by inset / 2 (integer division) so a pen of width inset drawn inside stays
// within the box; left and top stay.
QPainterPath AddRoundedRectangle(const QRect& box, int top_left, int top_right,
                                 int bottom_right, int bottom_left, int inset);

// The rectangle of factor x box, shrunk to the image's aspect ratio and centred in the box.
// A square image or none (size 0) gives a square of the smaller side.
QRectF FitImageSize(QSizeF image, const QRectF& box, double factor);

// Every channel of every pixel multiplied by the matching channel of the colour: a white
// glyph takes the colour and its opacity. Returns a non-premultiplied ARGB32 image.
QImage ColorizeImage(const QImage& image, Argb argb);

// The bounding box of the text drawn with the font from the origin, without layout limits.
QRectF MeasureString(const QString& text, const QFont& font, QPointF origin = {});

// Shortens a path to the width with an ellipsis in its middle, keeping the last name
// whole for as long as it fits (then it is shortened at its end).
QString ElidePath(const QString& path, const QFont& font, qreal width);

// Text trimming as the layouts give it: 1 ellipsis after a character, 2 after a word,
// 3 in the middle of a path, anything else cut without an ellipsis.
enum Trimming : int { kTrimNone = 0, kTrimChar = 1, kTrimWord = 2, kTrimPath = 3 };
// Alignment as the layouts give it: 0 near, 1 centre, 2 far.
enum Alignment : int { kNear = 0, kCentre = 1, kFar = 2 };

// The text shortened to the width as the trimming says.
QString TrimLine(const QString& text, const QFont& font, qreal width, int trimming);
// The lines the text takes in a box: broken at "\n", between words, and inside a word wider
// than the box; as many as the box's height holds (at least one), the last of them holding
// the rest of the text, trimmed to the width.
QStringList WrapText(const QString& text, const QFont& font, const QSizeF& box, int trimming);

// Draws one line of text in the box, aligned both ways and trimmed to the box's width.
void DrawTrimmedText(QPainter& painter, const QRectF& box, const QString& text,
                     const QFont& font, QColor colour, int horizontal, int vertical,
                     int trimming = kTrimChar);

// An image of the resources, found by its number: ":/velnor/images/<id>.svg" (drawn at
// any size), else ".png". Resources of the program and of its loaded resource library
// share one namespace. The image's size is its intrinsic size (the SVG's width and height).
class ResourceImage {
  public:
    ResourceImage();
    ~ResourceImage();
    ResourceImage(ResourceImage&&) noexcept;
    ResourceImage& operator=(ResourceImage&&) noexcept;

    // Only the low 16 bits of the id count (resource numbers are 16 bits). False and no
    // image when there is none.
    bool Load(uint32_t id);
    void Reset();
    bool IsLoaded() const noexcept;
    int GetWidth() const noexcept;
    int GetHeight() const noexcept;
    QSizeF Size() const noexcept { return QSizeF(GetWidth(), GetHeight()); }

    // Draws the image into the rectangle, rendered at the painter's device resolution,
    // colourised when a colour is given.
    void Draw(QPainter& painter, const QRectF& target, const Argb* colorize = nullptr) const;

  private:
    std::unique_ptr<QSvgRenderer> svg_;
    QImage bitmap_;
};

}  // namespace Kestrin::UI
