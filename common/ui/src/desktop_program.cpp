#include "ui/qt/desktop_program.h"

#include <QDir>
#include <QMessageBox>

#include <cstdio>
#include <cstring>

#include "platform/event_log.h"
#include "platform/registry.h"
#include "ui/qt/single_instance.h"

namespace Kestrin::UI {

bool IsHiddenMode() {
    return platform::registry::ValueExists(kSilenceKey, kHiddenModeValue) == 0;
}

bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

bool DisplayAvailable() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (!qEnvironmentVariableIsEmpty(name)) return true;
    return false;
}

void ReportStartupFailure(const char* program, const QString& text) {
    const QByteArray line = text.toUtf8();
    // The log also writes the line to standard output when the program runs from a console.
    platform::eventlog::Write(program, platform::eventlog::Level::Error, line.toStdString());
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QMessageBox box(QMessageBox::Critical, kProductTitle, text, QMessageBox::Ok);
        box.setObjectName("startupFailure");
        box.exec();
    }
}

DesktopStart StartDesktopProgram(int& argc, char** argv, const StartupTexts& texts) {
    DesktopStart start;
    if (AsksForHelp(argc, argv)) {
        std::fputs(texts.usage().toUtf8().constData(), stdout);
        return start;
    }
    // Before anything else: a hidden installation opens no window and touches nothing.
    if (IsHiddenMode()) return start;
    if (!DisplayAvailable()) {
        ReportStartupFailure(texts.program, QString("%1 (neither DISPLAY nor WAYLAND_DISPLAY is set).")
                                                .arg(texts.noDisplay));
        start.exitCode = 1;
        return start;
    }

    auto app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(kProductTitle);
    start.folder = SingleInstance::DefaultFolder();
    if (!SingleInstance::PreparePrivateFolder(start.folder)) {
        ReportStartupFailure(texts.program,
                             QString("The folder %1 cannot hold %2: it must be a folder of this "
                                     "user that nobody else can enter. Set XDG_RUNTIME_DIR, or "
                                     "remove or repair that folder.")
                                 .arg(start.folder, texts.lock));
        start.exitCode = 1;
        return start;
    }
    start.app = std::move(app);
    return start;
}

std::shared_ptr<ResourceHandle> LoadProgramResources(const char* program, const char* library) {
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(library);
    auto resources = ResourceHandle::Load(path);
    if (resources->IsLoaded()) return resources;
    ReportStartupFailure(program, QString("The resource library %1 could not be loaded.").arg(path));
    return nullptr;
}

}  // namespace Kestrin::UI
