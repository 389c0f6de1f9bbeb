// What the service installer and the uninstaller share: where the suite lives, the search
// for the installed edition's folder, outside programs run by absolute path, and the
// service's start and stop (systemd where it runs the machine, else the runner, whose
// process id the installer records), and the ending of the suite's other processes.
//
// Every location hangs under $VELNOR_ROOT (platform/locations.h). Nothing here throws;
// safe from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SetupTools {

inline constexpr char kServiceName[] = "VelnorService";
inline constexpr char kServiceProgram[] = "Velnor.Windows.Service";
inline constexpr char kRunnerProgram[] = "velnor-service-runner";
// The service's main database in its data folder.
inline constexpr char kServiceDatabase[] = "Velnor.db";
inline constexpr std::string_view kInstallRoot = "/opt/VELNOR";
inline constexpr std::string_view kDataRoot = "/var/lib/VELNOR";
// The bundled signature set, shipped in the install folder and copied into the data folder.
inline constexpr char kBundledSignatures[] = "Signatures";

// Edition folder names, numbered 1 to 4 in this order.
inline constexpr std::array<std::string_view, 4> kEditionNames = {"Basalt", "Granite",
                                                                  "Obsidian", "Porphyry"};

// The driver daemons the package installs beside the service, in stop order.
inline constexpr std::array kSuiteDaemons = {
#include "setup/suite_daemons.inc"
};

struct EditionFolder {
    std::string path;  // full path
    std::string name;  // one of kEditionNames
    int number = 0;    // 1 to 4
};

// The first folder under `root` (not the root itself) named exactly like an edition, in
// breadth-first order, the entries of one folder in the order the file system lists them.
// Symbolic links are neither candidates nor followed.
std::optional<EditionFolder> FindEditionFolder(const std::string& root);
// The installed edition's folder under $VELNOR_ROOT/opt/VELNOR, if any.
std::optional<EditionFolder> FindInstallFolder();

// A program the setup tools may run as root: an absolute path naming a regular file (not
// a link) owned by root or this process's user and writable by nobody else. An empty text
// when it may run, else why not.
std::string CheckProgram(const std::string& path);
// The first of the absolute paths that exists, or the first when none does.
std::string FirstExisting(std::initializer_list<const char*> paths);

struct Run {
    std::string program;  // absolute path
    std::vector<std::string> arguments;
    std::string folder;   // working folder; empty: this process's own
    std::string input;    // written to the program's standard input, then closed
    std::string* output = nullptr;  // when set: what the program writes to standard output
                                    // (standard error then goes nowhere)
    bool quiet = false;  // without output: what the program writes to standard output and
                         // error is passed on to `out` only when it fails
};
// Runs the program and waits for it. Its exit status; -1 (and a line on `out`) when it is
// not an absolute path, is missing or may not run, or cannot start; 128 + the signal that
// ended it. Programs get a fixed PATH and, of the caller's environment, only the suite's
// root prefix and the sanitizers' options.
int RunAndWait(const Run& run, std::ostream& out);

// The service exists while its unit does: the package's, or one written by hand.
bool ServiceExists();
// The service's main database: the service program's installation has run while it is there.
std::string ServiceDatabasePath();
// Where the runner started by StartService records its process id.
std::string RunnerPidPath();
// The service's log where systemd does not run (its journal holds it where it does): the
// folder is 02750, root and group adm, so that administrators read it.
std::string ServiceLogPath();
// Starts the installed service unless it runs: `systemctl start` where systemd manages the
// machine; else, when the runner named by RunnerPidPath does not run the install folder's
// service, the install folder's runner with the service program (restarted when it fails,
// its output to ServiceLogPath), in a session of its own, its process id written to
// RunnerPidPath. 0 or -1 (with a line on `out`).
int StartService(const std::string& installFolder, std::ostream& out);

// Which processes StopService ends besides the service and its daemons.
enum class UserPrograms {
    Keep,  // an upgrade: the users' programs reconnect to the new service
    End,   // a removal: every other process running a program of the install folder
};
// Stops the service and its daemons: through their units where systemd manages the
// machine, else by SIGTERM to the runner named by the pid file and to any daemon left
// (by its readiness file); then, with UserPrograms::End, the other processes that run a
// program of the install folder (tray agents, windows, plug-ins of the users' sessions).
// Each process is signalled only when it runs the install folder's program, held by a
// process descriptor from the check to the signal; one that has not ended in its time
// (runner 60 s, daemon 20 s, user program 5 s) gets SIGKILL. 0, or -1 with a line on
// `out` for what would not end even then.
int StopService(const std::string& installFolder, UserPrograms users, std::ostream& out);
// Ends the processes running one of `programs` (names in the install folder) as above:
// SIGTERM, SIGKILL after 5 s. 0, or -1 with a line on `out`.
int EndPrograms(const std::string& installFolder, const std::vector<std::string>& programs,
                std::ostream& out);
// Processes now running a program of the install folder (by device and inode), but this
// process's own program: each with the program's path.
std::vector<std::pair<pid_t, std::string>> SuiteProcesses(const std::string& installFolder);

}  // namespace SetupTools
