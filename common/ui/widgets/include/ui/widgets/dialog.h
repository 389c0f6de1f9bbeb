// The base of every page and dialog (AdvancedDialog): a dialog that paints its background
// (header, bands, images) as a widget of one frame. A dialog that is a window of its own and
// has not been placed by its program opens centred on the window it belongs to (its
// parent's), or on the screen's work area when it belongs to none. AdvancedScrollView is a
// scrolling panel inside a page: its child controls scroll together, by the wheel or the
// scroll bars, when the panel is smaller than its content. User-interface thread only.
#pragma once

#include <QDialog>
#include <QScrollArea>

#include "ui/widgets/widget.h"

namespace Kestrin::UI {

class AdvancedDialog : public QDialog, public Widget {
    Q_OBJECT
  public:
    explicit AdvancedDialog(QWidget* parent = nullptr, int frame_count = 1);
    QWidget* GetWnd() override { return this; }
    // The base paints nothing: the dialog's own background shows.
    void Draw(int frame, QPainter& painter, int width, int height) override {}

    void setVisible(bool visible) override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// Steps are 8 pixels across and 4 down; the wheel moves one step per notch, whatever the
// notch's size; a page down goes to the end, a page right 8 steps.
class AdvancedScrollView : public QScrollArea, public Widget {
    Q_OBJECT
  public:
    static constexpr int kHorizontalStep = 8;
    static constexpr int kVerticalStep = 4;

    explicit AdvancedScrollView(QWidget* parent = nullptr);
    QWidget* GetWnd() override { return this; }
    // The panel shows what lies behind it.
    void Draw(int frame, QPainter& painter, int width, int height) override {}

    // The panel that holds the scrolling controls; give them this parent.
    QWidget* Content() const { return content_; }

    // Recomputes the content's extent (the view united with every child's right and bottom
    // edge) and the ranges; call after adding or moving controls.
    void UpdateScrollBars();
    // Scrolls back to the origin and recomputes; also done on every resize.
    void ResetScroll();

    // Steps needed to show the content's full width / height; 0 when it fits.
    int HorizontalRange() const noexcept { return horizontal_range_; }
    int VerticalRange() const noexcept { return vertical_range_; }
    int HorizontalPosition() const;
    int VerticalPosition() const;

  protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QWidget* content_;
    int horizontal_range_ = 0;
    int vertical_range_ = 0;
};

}  // namespace Kestrin::UI
