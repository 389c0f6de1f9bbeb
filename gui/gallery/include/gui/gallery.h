// The widget gallery: one window with every control of the widget library in each of its
// states (normal, hover, pressed, disabled; checked and unchecked; idle, running, found),
// at fixed places so a test can find each one by name. The images come from the main user
// interface's resource library, which the caller loads first.
#pragma once

#include <QMap>
#include <QString>
#include <QWidget>

namespace Velnor::Gui {

class Gallery : public QWidget {
    Q_OBJECT
  public:
    explicit Gallery(QWidget* parent = nullptr);

    // The control of that name ("basic.hover", "switch.checked", ...), or null.
    QWidget* Control(const QString& name) const { return controls_.value(name); }
    QStringList Names() const { return controls_.keys(); }

    // Clicks a row of the list, which places its chooser over the row.
    void OpenChooser(int row);

    // The whole window drawn at the device pixel ratio (1.5: 1.5 device pixels per
    // layout pixel).
    QImage Render(qreal device_pixel_ratio);

  private:
    template <class T>
    T* Add(const QString& name, QWidget* parent, QRect geometry);
    QWidget* Band(QRect geometry, const QString& title, QColor colour);

    QMap<QString, QWidget*> controls_;
};

}  // namespace Velnor::Gui
