// What systemd takes away from the service and from each driver daemon: the sandbox lines of
// their units (platform/service_manager.h, UnitDescription::sandbox), each unit given what
// its work needs and nothing that would change what it sees of the machine.
//
// The service scans and quarantines every file of the machine, opens files as their users,
// probes writers with read leases, ends processes that run a detected file, and decides
// whether a file lies in a folder by looking the name up in its own mount namespace; vfsflt
// marks the file systems of every mount namespace and reaches them through /proc/PID/root.
// Both therefore keep the machine's own mount namespace and view of the file system: no
// option that makes a namespace of its own (ProtectSystem, ProtectHome, PrivateTmp,
// PrivateDevices, ProtectKernelTunables, ProtectKernelModules, ProtectKernelLogs,
// ProtectControlGroups, ProtectProc), which their units say in a comment. vnetflt (firewall
// chains through iptables, NFQUEUE) and vprocguard (BPF-LSM programs) see the machine
// through a read-only, private view in which they write the run-time folder alone.
//
// Every unit allows the system calls of a service (@system-service) and those its own work
// needs (fanotify for the file filter and for the service, which marks clean files in the
// filter's groups; BPF and one mount for the process guard), each other call failing with
// EPERM, never a kill; makes its files its own (UMask=0077, the shared ones given their
// modes explicitly); and closes what its job leaves: the file filter enters mount
// namespaces alone and, like the process guard, has no Internet socket (IPAddressDeny=any);
// the service opens block devices alone, read-only (DevicePolicy=closed).
//
// Pure declarations; any thread.
#pragma once

#include <string>
#include <vector>

#include "velnor/seams/driver_daemons.h"

namespace Velnor::Install {

std::vector<std::string> ServiceSandbox();
std::vector<std::string> DaemonSandbox(Velnor::Seams::DriverDaemon daemon);

}  // namespace Velnor::Install
