// The commands of Velnor.Connector.Cli and their output lines, exactly as scripts read them.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "event_handler.h"

namespace Velnor {

// The tool's hold on one Connector: the object, the handler and the sink advised on it.
// Releasing it unadvises the sink and releases the connector.
class Connector {
  public:
    Connector() = default;
    ~Connector();
    Connector(Connector&& other) noexcept = default;
    Connector& operator=(Connector&&) noexcept = default;

    platform::com::ComPtr<IConnector> connector;
    std::shared_ptr<IConnectorEventHandler> handler;
    platform::com::ComPtr<EventHandler> sink;
};

}  // namespace Velnor

namespace ConnectorCli {

// The program's exit status, as scanners have it: a detection is not a success, and nor is a
// scan that did not run to its end.
inline constexpr int kExitSuccess = 0;   // done; a scan ran to its end and found nothing
inline constexpr int kExitFailed = 1;    // "FAILED": not done, or the line was not understood
inline constexpr int kExitDetected = 2;  // a scan found a threat

// How a scan ended (ScanEndState) as the tool says it: empty for one that ran to its end;
// "stopped by a user before its end", or "not finished" and what cut it short.
std::string ScanEndText(int32_t endState);
// The line the tool prints at the end of an update run (UpdateEndResult).
std::string UpdateEndText(int32_t result);
// The line the tool prints after a scan that did not run to its end, with what it scanned.
std::string ScanNotFinishedLine(int32_t endState, int64_t scanned);

// Runs one command line; true on success. Lines go to out ("password --set" reads standard
// input and prompts on standard errors). With `detected`, it tells
// whether a scan that succeeded printed an INFECTED line.
bool RunCommand(const std::vector<std::u16string>& arguments, std::ostream& out,
                bool* detected = nullptr);
// The whole program: "--help" (or "-h") alone prints the help and exits with kExitSuccess;
// otherwise COM up, the command, and "FAILED" with kExitFailed on failure.
int Main(int argc, char** argv, std::ostream& out);

// Creates the Connector by class id and advises a sink that hands events to handler; an
// empty holder when no connector could be made. A sink that cannot be advised leaves the
// command running without events.
Velnor::Connector CreateConnector(std::shared_ptr<VelnorEventHandler> handler);

// Says that the service is not running, with the commands that start it.
void SayServiceNotRunning(std::ostream& out);

void PrintUsage(std::ostream& out);
// The usage asked for: the switches without the complaint, and the exit statuses.
void PrintHelp(std::ostream& out);
bool PrintProtectionState(IConnector* connector, std::ostream& out);
bool PrintDatabaseInfo(IConnector* connector, std::ostream& out);
bool PrintScanLog(IScanInfo* info, bool withHeader, const std::u16string& outputPath,
                  std::ostream& out);
bool LaunchGui(const std::u16string& argument);

// How long a scan may go without its end before the tool asks whether the service still
// answers (it keeps waiting while it does).
inline constexpr std::chrono::milliseconds kScanCheckInterval{30000};

}  // namespace ConnectorCli
