#include "gui/application.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>

#include <cstdio>
#include <cstring>
#include <map>

#include "gui/gui_context.h"
#include "gui/main_window.h"
#include "gui/single_instance.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "ui/connector/service_connector.h"
#include "ui/qt/process_instance.h"

namespace Velnor::Gui {

namespace {
constexpr char kGuiProgram[] = "Velnor.Gui";
}  // namespace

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

bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

QString GuiUsage() {
    // What each word opens (the words themselves come from the command table).
    static const std::map<int32_t, const char*> kOpens = {
        {kScanCommand, "scan the files and folders given with -path (absolute paths; the "
                       "scan page when none is given)"},
        {kSettingsCommand, "the settings window"},
        {kHelpCommand, "the help page"},
        {kQuarantineCommand, "the quarantine page"},
        {kUpdateCommand, "the update page"},
        {kLogsCommand, "the home page"},
        {kDisableNotificationsCommand, "the home page"},
        {kAboutCommand, "the about page"},
        {kScanRemovableDrivesCommand, "scan the removable drives that are plugged in"},
    };
    QString text = QStringLiteral(
        "Usage: Velnor.Gui [command [-path <path> ...]]\n"
        "The main window of %1. Without a command it opens the home page; a second start\n"
        "hands its command to the window that runs.\n\nCommands:\n")
                       .arg(kProductTitle);
    for (const CommandRecord& record : CommandLine::Table()) {
        QString word = record.Word;
        for (const OptionSpec& option : record.Options) word += " " + option.Name + " <path>";
        const auto opens = kOpens.find(record.Type);
        text += QStringLiteral("  %1\n      %2\n")
                    .arg(word, opens != kOpens.end() ? QString(opens->second) : QString());
    }
    text += "\nOptions:\n  -h, --help\n      show this text and end\n";
    return text;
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

int RunApplication(int argc, char** argv) {
    if (AsksForHelp(argc, argv)) {
        std::fputs(GuiUsage().toUtf8().constData(), stdout);
        return 0;
    }
    // Before anything else: a hidden installation opens no window and touches nothing.
    if (IsHiddenMode()) return 0;
    if (!DisplayAvailable()) {
        ReportStartupFailure(kGuiProgram, "No display to open the window on (neither DISPLAY "
                                          "nor WAYLAND_DISPLAY is set).");
        return 1;
    }

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(kProductTitle);
    const QStringList arguments = app.arguments();

    const QString folder = SingleInstance::DefaultFolder();
    if (!SingleInstance::PreparePrivateFolder(folder)) {
        ReportStartupFailure(kGuiProgram,
                             QString("The folder %1 cannot hold this program's lock: it must be "
                                     "a folder of this user that nobody else can enter. Set "
                                     "XDG_RUNTIME_DIR, or remove or repair that folder.")
                                 .arg(folder));
        return 1;
    }
    SingleInstance instance(folder);
    if (!instance.Claim()) {
        if (instance.Forward(arguments)) return 0;
        ReportStartupFailure(kGuiProgram,
                             QString("Another start holds the lock in %1 but does not take this "
                                     "start's command.")
                                 .arg(folder));
        return 1;
    }

    const QString program_folder = QCoreApplication::applicationDirPath();
    auto resources =
        Kestrin::UI::ResourceHandle::Load(QDir(program_folder).filePath(kResourceLibrary));
    if (!resources->IsLoaded()) {
        ReportStartupFailure(kGuiProgram, QString("The resource library %1 could not be loaded.")
                                              .arg(QDir(program_folder).filePath(kResourceLibrary)));
        return 1;
    }
    StartTrayAgent(program_folder, folder);

    ServiceConnector connector;
    Kestrin::UI::ServiceEventBridge bridge(connector);
    GuiContext context(bridge, std::move(resources));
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
    // Connect first: a command's page (the settings above all) shows the service's values.
    connector.Start();
    window.show();
    window.Act(context.Commands());
    return app.exec();
}

}  // namespace Velnor::Gui
