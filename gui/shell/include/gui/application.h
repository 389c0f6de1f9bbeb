// The start-up of the main user interface: hidden mode, one instance per user and desktop
// session, the tray agent, the resource library, the connection and the main window.
#pragma once

#include <QString>

namespace Velnor::Gui {

// The registry key and value whose presence keeps the program from starting.
inline constexpr char kSilenceKey[] = "Software\\VELNOR\\Granite\\Silence";
inline constexpr char kHiddenModeValue[] = "HiddenMode";
inline constexpr char kTrayAgentProgram[] = "Velnor.Gui.SystemTray";
inline constexpr char kResourceLibrary[] = "libVelnor.Gui.Resource.so";

// True when the value "HiddenMode" exists (any type, any data); every failure means no.
bool IsHiddenMode();

// The tray agent holds this lock file in the runtime folder while it runs.
QString TrayAgentLockPath(const QString& runtime_folder);
bool IsTrayAgentRunning(const QString& runtime_folder);
// The agent's side: takes the lock in the private runtime folder and returns its
// descriptor, held until the process ends; -1 when another agent holds it or the folder is
// not this user's private folder.
int ClaimTrayAgentLock(const QString& runtime_folder);
// Starts the agent from the program's own folder unless it runs; a failure is ignored.
void StartTrayAgent(const QString& program_folder, const QString& runtime_folder);

// The product's name: the title of every window and message of the desktop programs that
// has none of its own.
inline constexpr char kProductTitle[] = "VELNOR Granite";

// True when the arguments ask for the usage ("--help" or "-h" anywhere after the program).
bool AsksForHelp(int argc, char** argv);
// What Velnor.Gui answers to --help: its command words and what each opens.
QString GuiUsage();

// A start-up that cannot go on: the reason goes to the system log under the program's name
// (and to standard output from a console), and into a message box when the program has a
// display (its QApplication exists).
void ReportStartupFailure(const char* program, const QString& text);
// True when a Qt platform can be expected to start: a platform named in QT_QPA_PLATFORM,
// or an X or Wayland display in the environment. Without one, QApplication would abort.
bool DisplayAvailable();

// The whole program; returns its exit code.
int RunApplication(int argc, char** argv);

}  // namespace Velnor::Gui
