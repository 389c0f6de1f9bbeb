// A text control that acts as a link: the hand cursor over it, and a click (press and
// release inside) emits clicked. The pages' "MfcLink" controls are these.
#pragma once

#include "ui/widgets/controls.h"

namespace Velnor::Gui {

class LinkText : public Kestrin::UI::AdvancedText {
    Q_OBJECT
  public:
    explicit LinkText(QWidget* parent = nullptr);
    // Blue and underlined, as the pages' links are drawn.
    void StyleAsLink(Kestrin::UI::Argb colour = 0xFF0000FF);

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    bool pressed_ = false;
};

}  // namespace Velnor::Gui
