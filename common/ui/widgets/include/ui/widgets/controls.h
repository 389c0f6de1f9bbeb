// The simple custom-drawn controls: an image, a text, an on/off switch and the scan
// progress ring with its clock. User-interface thread only.
#pragma once

#include <QAbstractButton>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "ui/widgets/properties.h"
#include "ui/widgets/widget.h"

namespace Kestrin::UI {

// A plain window that paints itself as a widget of one frame; Draw is the subclass's.
class AdvancedCustomControl : public QWidget, public Widget {
    Q_OBJECT
  public:
    explicit AdvancedCustomControl(QWidget* parent = nullptr, int frame_count = 1);
    QWidget* GetWnd() override { return this; }

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// One image of the resources, aspect-fitted (scaled up as well as down) and centred,
// optionally tinted. A missing image draws nothing.
class AdvancedImage : public AdvancedCustomControl {
    Q_OBJECT
  public:
    explicit AdvancedImage(QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    bool LoadImage(uint32_t id);
    const ResourceImage& Image() const noexcept { return image_; }

    bool colourise = false;
    Argb tint_colour = 0;

  private:
    ResourceImage image_;
};

// One line of text with a font, colours, alignment and trimming, on a transparent or
// coloured background; with word_wrap, as many lines as the box holds (WrapText), the last
// one trimmed. An empty text draws nothing, not even the background.
class AdvancedText : public AdvancedCustomControl {
    Q_OBJECT
  public:
    explicit AdvancedText(QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;

    void SetText(const QString& text);
    const QString& Text() const noexcept { return text_; }
    // The lines as they are drawn at the control's present size.
    QStringList Lines() const;

    Argb text_colour = 0xFF424242;
    Argb background_colour = 0;  // alpha 0: what lies behind shows through
    int horizontal_alignment = kNear;
    int vertical_alignment = kNear;
    Font font;
    int trimming = kTrimChar;
    bool word_wrap = false;

  private:
    QString text_;
};

// An on/off switch read and set like a check box. Frame 0 shows it checked (filled track,
// knob at the right), frame 1 unchecked (black outline, black knob at the left). A press
// and a release inside toggle it, as does a space press and release not interrupted by
// another key; a double click toggles twice. Each toggle emits clicked after the state
// changed, so a handler reading GetCheck sees the new state.
class AdvancedSwitch : public QAbstractButton, public Widget {
    Q_OBJECT
  public:
    enum Frame : int { kChecked = 0, kUnchecked = 1 };
    explicit AdvancedSwitch(QWidget* parent = nullptr);

    QWidget* GetWnd() override { return this; }
    void Draw(int frame, QPainter& painter, int width, int height) override;
    // The frames never go stale: they depend on the check state only.
    void Invalidate() override {}

    // 1 when checked, else 0.
    int GetCheck() const noexcept { return checked_ ? 1 : 0; }
    // Checked only for 1 (an indeterminate 2 leaves it unchecked).
    void SetCheck(int state);
    bool Disabled() const noexcept { return disabled_; }

    Argb knob_colour = 0xFFECEAE5;
    Argb track_colour = 0xFF005475;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

  private:
    void Resync();
    void Toggle();

    bool checked_ = false;
    bool disabled_ = false;
    bool mouse_pressed_ = false;
    bool space_held_ = false;
    bool pointer_inside_ = false;
};

// The ring of a running scan: the main ring's sweep is the percentage (green while
// nothing was found, red after), an optional second ring shows second done / total, and
// the elapsed time and a status text sit inside. The clock ticks once a second while it
// runs and is not stopped.
class AdvancedProgressControl : public AdvancedCustomControl {
    Q_OBJECT
  public:
    explicit AdvancedProgressControl(QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;

    // Starts the one-second clock from start_time (seconds since 1970, UTC).
    void StartClock(int64_t start_time);
    // Sets stopped and ends the clock; the elapsed text keeps its last value.
    void StopClock();
    bool ClockRunning() const { return timer_.isActive(); }
    // One clock tick: unless stopped, elapsed = now - paused - start, then a repaint.
    void Tick();

    // "hh:mm:ss" of the seconds taken as a UTC time of day (hours restart after 24); a
    // negative value keeps the current elapsed text.
    QString FormatElapsed(int64_t seconds);

    Font status_font, time_font;
    std::unordered_map<std::u16string, std::u16string> owner_table;
    int64_t owner_values[2] = {0, 0};
    QString elapsed_text;
    int64_t start_time = 0;
    int64_t paused_seconds = 0;
    int64_t owner_value = 0;
    int64_t found_count = 0;
    QString current_item_text;
    QString formatted_time;
    QString status_text;
    int ring_thickness = 12;
    bool show_main_ring = false;
    bool show_second_ring = false;
    uint64_t percent = 0;
    uint64_t second_done = 0;
    uint64_t second_total = 100;
    bool stopped = false;
    bool owner_flag = false;
    // The clock (seconds since 1970, UTC); tests give their own.
    std::function<int64_t()> now;

  private:
    QTimer timer_;
};

}  // namespace Kestrin::UI
