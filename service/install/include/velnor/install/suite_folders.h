// The folders and files no user but root may change: every folder on the way from the root
// prefix to the suite's data, run, settings and install folders, and the databases. A user
// who could write to one of them could plant a database (and with it an administrator
// group), replace the sockets or the settings.
//
// Trusted owners are root and, for a run as an ordinary user under a private
// $VELNOR_ROOT, that user. Folders above the root prefix are the administrator's choice and
// are not looked at.
#pragma once

#include <sys/types.h>

#include <string>

namespace Velnor::Install {

// Makes each existing folder on those paths owned by a trusted user and writable by its
// owner alone (group and other write taken away), creating the data and run folders first.
// False, with the reason in `failure`, when a folder is a symbolic link or cannot be taken
// over.
bool SecureSuiteFolders(std::string& failure);
// Refuses (std::runtime_error naming the file and the reason) a file that exists and is
// not a regular file, is owned by an untrusted user or is writable by group or others.
void CheckTrustedFile(const std::string& path);
// The single instance: an exclusive lock on the run folder, held until the process ends.
// False, with the reason, when another process holds it or the folder cannot be opened.
bool LockRunFolder(std::string& failure);
// Makes the folder (and missing parents, 0755) with `mode`; an existing folder keeps its
// mode, since tightening belongs to installation and loosening to nobody.
void MakeFolder(const std::string& folder, mode_t mode);

}  // namespace Velnor::Install
