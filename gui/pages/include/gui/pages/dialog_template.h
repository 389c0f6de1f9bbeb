// The layouts of the pages and dialogs as tables in code: each control of a template with
// its id, kind, text and place in dialog units of the templates' font (MS Shell Dlg 8),
// converted to layout pixels at 96 DPI with that font's base units (6 x 13 pixels: one
// unit is 6/4 pixels across and 13/8 pixels down), rounded as MulDiv rounds.
#pragma once

#include <QRect>
#include <QString>

#include <vector>

class QWidget;

namespace Velnor::Gui {

inline constexpr int kNoId = -1;  // a static control without an id

struct TemplateControl {
    int id;
    const char* kind;  // "button", "text", "image", "link", "static", "frame", ...
    const char* text;  // as the template gives it; "\n" breaks a button's title and text
    int x, y, width, height;  // dialog units
};

struct DialogTemplate {
    int id;
    int width, height;  // dialog units
    std::vector<TemplateControl> controls;

    // The control of the id; null without one.
    const TemplateControl* Find(int control_id) const;
};

// MulDiv(value, numerator, denominator): rounded half away from zero.
int MulDiv(int value, int numerator, int denominator);

// Dialog units to layout pixels.
int DialogUnitsX(int units);
int DialogUnitsY(int units);
QRect DialogUnitsToPixels(int x, int y, int width, int height);
QRect ControlRect(const TemplateControl& control);
QSize TemplateSize(const DialogTemplate& dialog);

// The available area of the screen the widget is on (the primary screen's when it has
// none yet), without the panels and docks of the desktop.
QRect WorkArea(const QWidget* widget);

}  // namespace Velnor::Gui
