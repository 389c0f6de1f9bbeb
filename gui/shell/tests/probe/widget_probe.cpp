// A probe the program tests have Qt load into a desktop program as a generic plug-in
// (QT_QPA_GENERIC_PLUGINS=velnorwidgetprobe:<file>): it writes what the program's visible
// windows show to <file>, so a test reads the real program's fields from outside while the
// program carries nothing for its tests. Each line is a visible named text field, written
// as the path of named widgets from its window down to it, "=" and its text:
//   SettingsDialog/SettingsGeneralTab/600=24
// The file is replaced whole (renamed into place) whenever what shows changes.
#include <QApplication>
#include <QGenericPlugin>
#include <QLineEdit>
#include <QSaveFile>
#include <QTimer>
#include <QWidget>

#include <utility>

namespace {

QString NamedPath(const QWidget* widget) {
    QStringList names;
    for (const QWidget* at = widget; at; at = at->isWindow() ? nullptr : at->parentWidget())
        if (!at->objectName().isEmpty()) names.prepend(at->objectName());
    return names.join('/');
}

class WidgetProbe : public QObject {
  public:
    WidgetProbe(QString file, QObject* parent) : QObject(parent), file_(std::move(file)) {
        // Polled: the probe hooks nothing of the program, and a field's text has no signal
        // for every way it changes (setText from the program included).
        timer_.setInterval(50);
        connect(&timer_, &QTimer::timeout, this, &WidgetProbe::Write);
        timer_.start();
    }

  private:
    void Write() {
        QString text;
        for (QWidget* window : QApplication::topLevelWidgets()) {
                if (!window->isVisible()) continue;
            for (QLineEdit* field : window->findChildren<QLineEdit*>()) {
                // A dialog is a child of the window that opened it: its fields are its own.
                if (field->window() == window && field->isVisible() &&
                    !field->objectName().isEmpty())
                    text += NamedPath(field) + '=' + field->text() + '\n';
            }
        }
        if (text == written_) return;
        QSaveFile out(file_);
        if (out.open(QIODevice::WriteOnly) && out.write(text.toUtf8()) >= 0 && out.commit())
            written_ = text;
    }

    QString file_;
    QString written_;
    QTimer timer_;
};

class WidgetProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "widget_probe.json")

  public:
    QObject* create(const QString& key, const QString& spec) override {
        if (key.compare("velnorwidgetprobe", Qt::CaseInsensitive) != 0 || spec.isEmpty())
            return nullptr;
        return new WidgetProbe(spec, nullptr);
    }
};

}  // namespace

#include "widget_probe.moc"
