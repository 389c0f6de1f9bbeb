// Velnor.Service.Installer: puts the protection service in place and makes it run. When
// the service is not installed yet (no unit, or the package's unit but no service database)
// it runs the install folder's service program with "--install"; it copies the bundled
// signature set into the data folder when that holds none, and starts the service unless it
// runs. Run again it changes nothing but starting a stopped service. With a restart (an
// upgrade's postinst, once the new files are in place) a service that runs is stopped
// first, with its daemons, and started again from the new files; the users' programs keep
// running and reconnect.
#pragma once

#include <ostream>
#include <string>

namespace ServiceInstaller {

// The program's work; its exit status: 0 when the service is in place and started (or ran
// already), 1 on a failure (written to `out`), also when not run as root.
int Main(std::ostream& out, bool restart = false);

// Copies the install folder's bundled signature set into the data folder's Signatures
// folder when that is missing (through a temporary folder renamed into place). 0 or -1.
int SeedSignatures(const std::string& installFolder, std::ostream& out);

}  // namespace ServiceInstaller
