#include "ui/widgets/dialog.h"

#include <QGuiApplication>
#include <QLayout>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>

#include <algorithm>

namespace Kestrin::UI {

AdvancedDialog::AdvancedDialog(QWidget* parent, int frame_count)
    : QDialog(parent), Widget(frame_count) {}

void AdvancedDialog::setVisible(bool visible) {
    // Placed explicitly, so that no window system puts it in a corner.
    if (visible && isWindow() && !testAttribute(Qt::WA_Moved)) {
        // A dialog its layout sizes has no size of its own before it is first shown: it is
        // given it now, so that its centre, not its corner, lands on the owner's centre.
        if (!testAttribute(Qt::WA_Resized)) {
            ensurePolished();
            if (layout()) layout()->activate();
            adjustSize();
        }
        QRect around;
        if (QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
            owner && owner->isVisible()) {
            around = owner->frameGeometry();
        } else if (const QScreen* screen =
                       parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen()) {
            around = screen->availableGeometry();
        }
        if (around.isValid()) move(around.center() - QPoint(width() / 2, height() / 2));
    }
    QDialog::setVisible(visible);
}

void AdvancedDialog::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    PaintCached(painter, rect());
}

AdvancedScrollView::AdvancedScrollView(QWidget* parent)
    : QScrollArea(parent), Widget(1), content_(new QWidget) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setWidget(content_);
    content_->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    horizontalScrollBar()->setSingleStep(kHorizontalStep);
    verticalScrollBar()->setSingleStep(kVerticalStep);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void AdvancedScrollView::UpdateScrollBars() {
    const QSize view = maximumViewportSize();
    int children_right = 0;
    int children_bottom = 0;
    for (QObject* child : content_->children()) {
        auto* window = qobject_cast<QWidget*>(child);
        if (!window || window->isWindow()) continue;
        children_right = std::max(children_right, window->geometry().right() + 1);
        children_bottom = std::max(children_bottom, window->geometry().bottom() + 1);
    }
    const int overflow_x = children_right - view.width();
    const int overflow_y = children_bottom - view.height();
    horizontal_range_ = overflow_x > 0 ? (overflow_x + kHorizontalStep - 1) / kHorizontalStep : 0;
    vertical_range_ = overflow_y > 0 ? (overflow_y + kVerticalStep - 1) / kVerticalStep : 0;
    // Content that fits across needs no horizontal bar just because the vertical one takes
    // room: it is as wide as what remains beside that bar.
    const int beside_bar =
        overflow_y > 0 ? style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) : 0;
    const int width = overflow_x > 0 ? children_right
                                     : std::max(children_right, view.width() - beside_bar);
    content_->resize(width, std::max(children_bottom, view.height()));
    // A page across is 8 steps; a page down reaches the end.
    horizontalScrollBar()->setPageStep(8 * kHorizontalStep);
    verticalScrollBar()->setPageStep(std::max(1, vertical_range_) * kVerticalStep);
}

void AdvancedScrollView::ResetScroll() {
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
    UpdateScrollBars();
}

int AdvancedScrollView::HorizontalPosition() const {
    return (horizontalScrollBar()->value() + kHorizontalStep - 1) / kHorizontalStep;
}

int AdvancedScrollView::VerticalPosition() const {
    return (verticalScrollBar()->value() + kVerticalStep - 1) / kVerticalStep;
}

void AdvancedScrollView::wheelEvent(QWheelEvent* event) {
    // One step per notch: a fast wheel must not skip past the controls.
    QScrollBar* bar = verticalScrollBar();
    if (bar->maximum() > 0) {
        const int d = event->angleDelta().y() <= 0 ? 1 : -1;
        bar->setValue(bar->value() + d * kVerticalStep);
    }
    event->accept();
}

void AdvancedScrollView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    ResetScroll();
}

}  // namespace Kestrin::UI
