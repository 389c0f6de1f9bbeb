// The start-up of the main user interface: hidden mode, one instance per user and desktop
// session, the tray agent, the resource library, the connection and the main window. What
// it shares with the tray agent's start is in ui/qt/desktop_program.h.
#pragma once

#include <QString>

namespace Velnor::Gui {

inline constexpr char kResourceLibrary[] = "libVelnor.Gui.Resource.so";

// Starts the agent from the program's own folder unless it runs; a failure is ignored.
void StartTrayAgent(const QString& program_folder, const QString& runtime_folder);

// What Velnor.Gui answers to --help: its command words and what each opens.
QString GuiUsage();

// The whole program; returns its exit code.
int RunApplication(int argc, char** argv);

}  // namespace Velnor::Gui
