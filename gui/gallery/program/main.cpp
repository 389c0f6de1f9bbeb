// velnor-widget-gallery: shows every control of the widget library in each of its states.
// With --screenshot FILE [--scale S] it writes the window drawn at scale S to FILE instead.
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>

#include <cstdio>

#include "gui/gallery.h"
#include "ui/qt/resource_handle.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser options;
    options.addHelpOption();
    options.addOption({"screenshot", "Write the gallery to this PNG file and exit.", "file"});
    options.addOption({"scale", "Device pixels per layout pixel of the screenshot.", "scale", "1"});
    options.process(app);

    // The images come from the main user interface's resource library beside the program.
    const auto resources = Kestrin::UI::ResourceHandle::Load(
        QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("libVelnor.Gui.Resource.so"));
    if (!resources->IsLoaded()) std::fprintf(stderr, "resource library not found: no images\n");

    Velnor::Gui::Gallery gallery;
    gallery.show();
    QCoreApplication::processEvents();
    gallery.OpenChooser(1);
    if (options.isSet("screenshot")) {
        const double scale = options.value("scale").toDouble();
        if (scale <= 0 || !gallery.Render(scale).save(options.value("screenshot"), "PNG")) {
            std::fprintf(stderr, "cannot write the screenshot\n");
            return 1;
        }
        return 0;
    }
    return app.exec();
}
