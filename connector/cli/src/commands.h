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

// Runs one command line; true on success. Lines go to out.
bool RunCommand(const std::vector<std::u16string>& arguments, std::ostream& out);
// The whole program: COM up, the command, "FAILED" and 1 on failure, 0 on success.
int Main(int argc, char** argv, std::ostream& out);

// Creates the Connector by class id and advises a sink that hands events to handler; an
// empty holder when no connector could be made. A sink that cannot be advised leaves the
// command running without events.
Velnor::Connector CreateConnector(std::shared_ptr<VelnorEventHandler> handler);

void PrintUsage(std::ostream& out);
bool PrintProtectionState(IConnector* connector, std::ostream& out);
bool PrintDatabaseInfo(IConnector* connector, std::ostream& out);
bool PrintScanLog(IScanInfo* info, bool withHeader, const std::u16string& outputPath,
                  std::ostream& out);
bool LaunchGui(const std::u16string& argument);

// How long a scan may go without its end before the tool asks whether the service still
// answers (it keeps waiting while it does).
inline constexpr std::chrono::milliseconds kScanCheckInterval{30000};

}  // namespace ConnectorCli
