// The start the desktop programs share (the main user interface Velnor.Gui and the tray
// agent): the answer to --help, nothing at all in hidden mode, a display to show on, the
// application object, the user's private runtime folder for the programs' locks and the
// resource library beside the program. Every failure on the way is reported in the
// program's own words and ends it; the program's own windows come after.
#pragma once

#include <QApplication>
#include <QString>

#include <memory>

#include "ui/qt/resource_handle.h"

namespace Kestrin::UI {

// The product's name: the title of every window and message of the desktop programs that
// has none of its own.
inline constexpr char kProductTitle[] = "VELNOR Granite";
// The programs, as they are named in the install folder and in the system log.
inline constexpr char kGuiProgram[] = "Velnor.Gui";
inline constexpr char kTrayAgentProgram[] = "Velnor.Gui.SystemTray";

// The registry key and value whose presence keeps the programs from starting.
inline constexpr char kSilenceKey[] = "Software\\VELNOR\\Granite\\Silence";
inline constexpr char kHiddenModeValue[] = "HiddenMode";

// True when the value "HiddenMode" exists (any type, any data); every failure means no.
bool IsHiddenMode();
// True when the arguments ask for the usage ("--help" or "-h" anywhere after the program).
bool AsksForHelp(int argc, char** argv);
// True when a Qt platform can be expected to start: a platform named in QT_QPA_PLATFORM,
// or an X or Wayland display in the environment. Without one, QApplication would abort.
bool DisplayAvailable();
// A start-up that cannot go on: the reason goes to the system log under the program's name
// (and to standard output from a console), and into a message box when the program has a
// display (its QApplication exists).
void ReportStartupFailure(const char* program, const QString& text);

// What a program says in its own words where the shared start stops it.
struct StartupTexts {
    const char* program;    // the name its lines go under in the system log
    QString (*usage)();     // printed for --help
    const char* noDisplay;  // what cannot be shown without a display ("No display to ...")
    const char* lock;       // whose lock the runtime folder is to hold ("this program's lock")
};

// The outcome of the shared start. With `app` the program goes on: the application object
// is made (named kProductTitle) and `folder` is the user's private runtime folder, made
// when it was missing. Without it the program ends at once with `exitCode`: 0 after the
// usage and in hidden mode, 1 after a failure it reported.
struct DesktopStart {
    std::unique_ptr<QApplication> app;
    QString folder;
    int exitCode = 0;
};

// argc and argv must outlive the application object (as QApplication asks).
DesktopStart StartDesktopProgram(int& argc, char** argv, const StartupTexts& texts);

// The resource library `library` from the program's own folder; null, once the failure is
// reported under `program`, when it does not load.
std::shared_ptr<ResourceHandle> LoadProgramResources(const char* program, const char* library);

}  // namespace Kestrin::UI
