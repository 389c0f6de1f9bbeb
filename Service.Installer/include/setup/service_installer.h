// Velnor.Service.Installer: puts the protection service in place when it is missing. It
// runs the install folder's service program with "--install", copies the bundled signature
// set into the data folder when that holds none, and starts the service. When the service
// exists already it does nothing.
#pragma once

#include <ostream>

namespace ServiceInstaller {

// The program's work; its exit status: 0 when the service is in place (or was already), 1
// on a failure (written to `out`), also when not run as root.
int Main(std::ostream& out);

// Copies the install folder's bundled signature set into the data folder's Signatures
// folder when that is missing (through a temporary folder renamed into place). 0 or -1.
int SeedSignatures(const std::string& installFolder, std::ostream& out);

}  // namespace ServiceInstaller
