#include "gui/pages/dialog_template.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cstdlib>

namespace Velnor::Gui {

namespace {
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;
}  // namespace

const TemplateControl* DialogTemplate::Find(int control_id) const {
    for (const TemplateControl& control : controls)
        if (control.id == control_id) return &control;
    return nullptr;
}

int MulDiv(int value, int numerator, int denominator) {
    if (denominator == 0) return -1;
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = std::llabs(static_cast<long long>(denominator)) / 2;
    const bool negative = (product < 0) != (denominator < 0);
    const long long magnitude = (std::llabs(product) + half) / std::llabs(denominator);
    return static_cast<int>(negative ? -magnitude : magnitude);
}

int DialogUnitsX(int units) { return MulDiv(units, kBaseUnitX, 4); }
int DialogUnitsY(int units) { return MulDiv(units, kBaseUnitY, 8); }

QRect DialogUnitsToPixels(int x, int y, int width, int height) {
    return QRect(DialogUnitsX(x), DialogUnitsY(y), DialogUnitsX(width), DialogUnitsY(height));
}

QRect ControlRect(const TemplateControl& control) {
    return DialogUnitsToPixels(control.x, control.y, control.width, control.height);
}

QSize TemplateSize(const DialogTemplate& dialog) {
    return QSize(DialogUnitsX(dialog.width), DialogUnitsY(dialog.height));
}

QRect WorkArea(const QWidget* widget) {
    const QScreen* screen = widget && widget->screen() ? widget->screen()
                                                       : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

}  // namespace Velnor::Gui
