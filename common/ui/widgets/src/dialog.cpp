#include "ui/widgets/dialog.h"

#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

namespace Kestrin::UI {

AdvancedDialog::AdvancedDialog(QWidget* parent, int frame_count)
    : QDialog(parent), Widget(frame_count) {}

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
    int right = view.width();
    int bottom = view.height();
    for (QObject* child : content_->children()) {
        auto* window = qobject_cast<QWidget*>(child);
        if (!window || window->isWindow()) continue;
        right = std::max(right, window->geometry().right() + 1);
        bottom = std::max(bottom, window->geometry().bottom() + 1);
    }
    content_->resize(right, bottom);
    const int overflow_x = right - view.width();
    const int overflow_y = bottom - view.height();
    horizontal_range_ = overflow_x > 0 ? (overflow_x + kHorizontalStep - 1) / kHorizontalStep : 0;
    vertical_range_ = overflow_y > 0 ? (overflow_y + kVerticalStep - 1) / kVerticalStep : 0;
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
