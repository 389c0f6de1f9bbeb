#include "gui/pages/link_text.h"

#include <QMouseEvent>

namespace Velnor::Gui {

LinkText::LinkText(QWidget* parent) : AdvancedText(parent) { setCursor(Qt::PointingHandCursor); }

void LinkText::StyleAsLink(Kestrin::UI::Argb colour) {
    text_colour = colour;
    font.style |= Kestrin::UI::Font::kUnderline;
    Invalidate();
}

void LinkText::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void LinkText::mouseReleaseEvent(QMouseEvent* event) {
    const bool inside = rect().contains(event->position().toPoint());
    const bool was_pressed = pressed_;
    pressed_ = false;
    event->accept();
    if (was_pressed && inside && event->button() == Qt::LeftButton) emit clicked();
}

}  // namespace Velnor::Gui
