// Installing and removing the service: the systemd unit "VelnorService.service" (automatic
// start, restart on failure; platform/service_manager.h), the modes of the program and data
// folders, and the product's registry keys.
//
// Folder modes are only ever tightened: installation takes group and other write away from
// the program folder and makes the data folder 0700; removal leaves both as they are. All
// texts go to `out`. Safe from one thread at a time.
#pragma once

#include <ostream>
#include <string>

#include "platform/service_manager.h"

namespace Velnor::Install {

// The unit's descriptor limit (LimitNOFILE); a service started outside the unit raises both
// its limits to it at start (as root it may raise its hard limit), or to what the kernel
// lets a process have (fs.nr_open) where that is less. Each
// open the file filter's client holds for a verdict takes one, and the kernel's one queue of
// opens is read in order: the limit lies far beyond the threads one user may have waiting
// in opens (RLIMIT_NPROC), so that no user's opens fill it and keep another's unread.
inline constexpr int kServiceDescriptorLimit = 524288;

// The service's unit for the program at `program`: the one a hand installation writes and
// the package ships (program/unit_files.cpp).
platform::service::UnitDescription ServiceUnit(const std::string& program);

bool InstallService(std::ostream& out);
bool UninstallService(std::ostream& out);
// Creates the data folder with its parents and makes it 0700, owned by this user.
void TakeDataFolderOwnership(bool administrators, std::ostream& out);
// "Software\VELNOR\Granite\Silence", then "Software\VELNOR\Granite", then "Software\VELNOR",
// each only when the one before went (a key with other subkeys stays).
void DeleteProductRegistryKeys();
// The program that is installed: this executable's absolute path.
std::string ServiceProgramPath();

}  // namespace Velnor::Install
