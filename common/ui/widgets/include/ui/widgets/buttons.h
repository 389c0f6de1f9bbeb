// The owner-drawn push buttons: AdvancedButton (rounded, bordered and filled face per state,
// icon, one or two lines of text, progress bar with percentage, optional drop-down part
// with a menu) and the family drawn over it: BasicButton, DashboardButton, LinkButton,
// ManagedButton, NavigationButton, ToolbarButton, and the tray agent's ActivityButton and
// MenuButton.
//
// Every button has three frames: 0 normal, 1 hover, 2 pressed (pressed wins over hover).
// Pages set the public fields after construction and call Invalidate. The window text is
// one line, or a title and a description separated by the first "\n".
// User-interface thread only.
#pragma once

#include <QAbstractButton>
#include <QMenu>
#include <QPointer>

#include <array>

#include "ui/widgets/properties.h"
#include "ui/widgets/widget.h"



namespace Kestrin::UI {

class AdvancedButton : public QAbstractButton, public Widget {
    Q_OBJECT

  public:
    enum StateBits : uint32_t { kHover = 1, kPressed = 2 };
    enum Frame : int { kNormal = 0, kHoverFrame = 1, kPressedFrame = 2 };

    explicit AdvancedButton(QWidget* parent = nullptr);

    QWidget* GetWnd() override { return this; }
    void Draw(int frame, QPainter& painter, int width, int height) override;

    // Sets or clears state bits; the frame follows (pressed 2, else hover 1, else 0).
    void SetState(uint32_t bits, bool on);
    uint32_t State() const noexcept { return state_; }

    // Loads image <id> of the resources (ResourceImage); false and no image when there is
    // none. Repaints either way.
    bool LoadImage(uint32_t id);
    const ResourceImage& Image() const noexcept { return image_; }

    // Replaces the description (the text after the first "\n"), or the whole text of a
    // one-line button. An empty text changes nothing.
    void SetDescription(const QString& text);

    // The drop-down menu: a press opens it right-aligned below the button instead of
    // clicking. The menu stays the caller's; its actions carry the commands.
    void SetMenu(QMenu* menu);
    QMenu* Menu() const noexcept { return menu_; }

    // The state's frame-border outline in a w x h box.
    QPainterPath BuildBorderPath(int state, int w, int h) const;

    // Progress bar: none while the total is 0.
    int progress_total = 0;
    int progress_done = 0;
    int accent_index = 0;
    std::array<Fill, 5> accent_fills;
    int text_padding = 3;
    float image_scale = 2.0f / 3.0f;
    std::array<Border, 3> frame_border;
    std::array<Border, 3> image_separator;
    std::array<Border, 3> dropdown_separator;
    Outline dropdown_outline;
    std::array<Fill, 3> state_fill;
    Fill progress_fill;
    Font text_font, title_font, description_font, dropdown_label_font, progress_font;
    std::array<Argb, 3> text_colour{0xFF4D4D4D, 0xFF000000, 0xDE000000};
    std::array<Argb, 3> title_colour{0xFF2999D1, 0xFF2AB9E8, 0xFF2AB9E8};
    std::array<Argb, 3> description_colour{0xFF4D4D4D, 0xFF000000, 0xDE000000};
    std::array<Argb, 3> dropdown_label_colour{0xFF4D4D4D, 0xFF000000, 0xDE000000};
    int dropdown_label_width = 0;
    int dropdown_label_margin = 5;
    QString dropdown_label;
    bool colourise_image = true;
    std::array<Argb, 3> image_colour{0xFF424242, 0xDE000000, 0x8A000000};
    std::array<Argb, 3> progress_text_colour{0xBD000000, 0xFF000000, 0xDE000000};
    // Printf-style, given the percentage as a double.
    QString progress_format = QStringLiteral("%%%.2f");
    Argb disabled_colour = 0xFFCCCCCC;

    // The progress text for a percentage.
    QString ProgressText(double percent) const;

  signals:
    void FrameChanged(int previous, int current);

  protected:
    void OnFrameChanged(int previous, int current) override { emit FrameChanged(previous, current); }
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

    bool HasMenu() const { return !menu_.isNull(); }
    // The pressed shift: one pixel right and down in the pressed frame.
    static QPointF Shift(int frame) { return frame == kPressedFrame ? QPointF(1, 1) : QPointF(); }
    static bool Active(int frame) { return frame == kHoverFrame || frame == kPressedFrame; }
    // Draws the image fitted into the box at the factor, colourised.
    void DrawFittedImage(QPainter& painter, const QRectF& box, double factor, Argb colour) const;
    // An ellipse outline of one pixel in the square.
    static void DrawCircle(QPainter& painter, const QRectF& square, Argb colour);

  private:
    void DrawBackground(QPainter& painter, int state, int w, int h);
    void DrawProgress(QPainter& painter, int state, int w, int h);
    void DrawImage(QPainter& painter, int state, int w, int h);
    void DrawText(QPainter& painter, int state, int w, int h);

    ResourceImage image_;
    uint32_t state_ = 0;
    QPointer<QMenu> menu_;
};

// Flat command button with a round icon at the right.
class BasicButton : public AdvancedButton {
    Q_OBJECT
  public:
    explicit BasicButton(QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    Font caption_font;
};

// Large tile: icon above an upper-case caption, a coloured bar at the bottom.
class DashboardButton : public AdvancedButton {
    Q_OBJECT
  public:
    explicit DashboardButton(QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    Font caption_font;
};

// Text link with an optional icon at the right.
class LinkButton : public AdvancedButton {
    Q_OBJECT
  public:
    explicit LinkButton(QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    bool draw_icon_circle = false;
    Argb normal_colour = 0;      // 0: white
    Argb background_colour = 0;  // 0: no background
    Argb highlight_colour = 0;   // 0: 0xFF0077A3
    Font caption_font;
};

// Two-line list entry with an icon at the left.
class ManagedButton : public AdvancedButton {
    Q_OBJECT
  public:
    explicit ManagedButton(QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    Font title_line_font, detail_font;
};

// Sidebar entry: icon in a circle above an upper-case caption.
class NavigationButton : public AdvancedButton {
    Q_OBJECT
  public:
    explicit NavigationButton(QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    Font title_line_font, detail_font;
    int circle_diameter = 60;
};

// White icon in a circle and caption on a coloured header.
class ToolbarButton : public AdvancedButton {
    Q_OBJECT
  public:
    explicit ToolbarButton(QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    Font caption_font;
    Argb enabled_colour = 0xFFFFFFFF;
    Argb disabled_colour_value = 0x80FFFFFF;

    // The caption as the toolbar and the tray buttons draw it: from x = h, left-aligned,
    // centred vertically, trimmed with an ellipsis, shifted when pressed.
    static void DrawCaption(QPainter& painter, const QString& text, const QFont& font,
                            Argb colour, int frame, int w, int h, int margin, bool has_image);
};

// The tray's filled action button of the alert and removable-disk dialogs.
class ActivityButton : public AdvancedButton {
    Q_OBJECT
  public:
    explicit ActivityButton(QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    Argb background_colour = 0xFFF5F5F5;
    Font caption_font;
};

// The tray's transparent row button of the quick panel, with a circle around its icon.
class MenuButton : public AdvancedButton {
    Q_OBJECT
  public:
    explicit MenuButton(QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    Font caption_font;
};

}  // namespace Kestrin::UI
