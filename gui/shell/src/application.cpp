#include "gui/application.h"

#include <QApplication>
#include <QDir>

#include <map>

#include "gui/gui_context.h"
#include "gui/main_window.h"
#include "ui/connector/service_connector.h"
#include "ui/qt/desktop_program.h"
#include "ui/qt/process_instance.h"
#include "ui/qt/single_instance.h"

namespace Velnor::Gui {

using Kestrin::UI::kProductTitle;
using Kestrin::UI::ReportStartupFailure;
using Kestrin::UI::SingleInstance;

void StartTrayAgent(const QString& program_folder, const QString& runtime_folder) {
    if (Kestrin::UI::IsTrayAgentRunning(runtime_folder)) return;
    auto launch = Velnor::details::ProcessInstance::Create();
    launch->UseShell = false;
    launch->File = QDir(program_folder).filePath(Kestrin::UI::kTrayAgentProgram);
    launch->Start();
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

int RunApplication(int argc, char** argv) {
    Kestrin::UI::DesktopStart start = Kestrin::UI::StartDesktopProgram(
        argc, argv, {Kestrin::UI::kGuiProgram, GuiUsage, "No display to open the window on", "this program's lock"});
    if (!start.app) return start.exitCode;
    QApplication& app = *start.app;
    const QStringList arguments = app.arguments();

    const QString& folder = start.folder;
    SingleInstance instance("gui", folder);
    if (!instance.Claim()) {
        if (instance.Forward(arguments)) return 0;
        ReportStartupFailure(Kestrin::UI::kGuiProgram,
                             QString("Another start holds the lock in %1 but does not take this "
                                     "start's command.")
                                 .arg(folder));
        return 1;
    }

    auto resources = Kestrin::UI::LoadProgramResources(Kestrin::UI::kGuiProgram, kResourceLibrary);
    if (!resources) return 1;
    const QString program_folder = QCoreApplication::applicationDirPath();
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
