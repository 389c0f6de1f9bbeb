#include "gui/application.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>

#include "gui/gui_context.h"
#include "gui/main_window.h"
#include "gui/single_instance.h"
#include "platform/registry.h"
#include "ui/connector/service_connector.h"
#include "ui/qt/process_instance.h"

namespace Velnor::Gui {

bool IsHiddenMode() { return platform::registry::ValueExists(kSilenceKey, kHiddenModeValue) == 0; }

QString TrayAgentLockPath(const QString& runtime_folder) {
    return runtime_folder + "/tray-" + SingleInstance::SessionName() + ".lock";
}

bool IsTrayAgentRunning(const QString& runtime_folder) {
    const int fd = ::open(TrayAgentLockPath(runtime_folder).toLocal8Bit().constData(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

int ClaimTrayAgentLock(const QString& runtime_folder) {
    return SingleInstance::TakeLock(runtime_folder, TrayAgentLockPath(runtime_folder));
}

void StartTrayAgent(const QString& program_folder, const QString& runtime_folder) {
    if (IsTrayAgentRunning(runtime_folder)) return;
    auto launch = Velnor::details::ProcessInstance::Create();
    launch->UseShell = false;
    launch->File = QDir(program_folder).filePath(kTrayAgentProgram);
    launch->Start();
}

int RunApplication(int argc, char** argv) {
    // Before anything else: a hidden installation opens no window and touches nothing.
    if (IsHiddenMode()) return 0;

    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();

    SingleInstance instance;
    if (!instance.Claim()) {
        instance.Forward(arguments);
        return 0;
    }

    const QString program_folder = QCoreApplication::applicationDirPath();
    StartTrayAgent(program_folder, SingleInstance::DefaultFolder());

    ServiceConnector connector;
    Kestrin::UI::ServiceEventBridge bridge(connector);
    GuiContext context(
        bridge, Kestrin::UI::ResourceHandle::Load(QDir(program_folder).filePath(kResourceLibrary)));
    context.Commands().Parse(arguments);

    MainWindow window(context);
    QObject::connect(&instance, &SingleInstance::argumentsReceived, &window,
                     [&window](const QStringList& forwarded) {
                         CommandLine command;
                         command.Parse(forwarded);
                         window.Act(command);
                         window.showNormal();
                         window.raise();
                         window.activateWindow();
                     });
    QObject::connect(&window, &QDialog::finished, &app, &QCoreApplication::quit);
    window.Act(context.Commands());
    window.show();
    connector.Start();
    return app.exec();
}

}  // namespace Velnor::Gui
