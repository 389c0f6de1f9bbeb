#include "unit_sandboxes.h"

#include "platform/locations.h"

namespace Velnor::Install {

using Velnor::Seams::DriverDaemon;

namespace {

// What every unit of the suite is denied: no new privileges by exec, no other personality or
// architecture, no real-time scheduling; a system call outside its allow list fails with
// EPERM, never a kill, and what it makes is its own unless it says otherwise (UMask=0077:
// the files and folders that others read, the sockets, the run-time folder, the machine's
// keys, get their modes explicitly).
const std::vector<std::string>& Common() {
    static const std::vector<std::string> lines = {
        "NoNewPrivileges=yes",
        "LockPersonality=yes",
        "RestrictRealtime=yes",
        "SystemCallArchitectures=native",
        "SystemCallErrorNumber=EPERM",
        "UMask=0077",
    };
    return lines;
}

// A read-only, private view of the machine, for a daemon whose work is not its files: the
// whole file system read-only but the run-time folder it writes (its readiness file and
// socket), home folders hidden, temporary files, devices and other users' processes its own,
// kernel tunables, modules, logs, control groups and the clocks out of reach, no set-id
// files and no writable code.
std::vector<std::string> PrivateView() {
    return {
        "ProtectSystem=strict",
        "ReadWritePaths=" + platform::UnderRoot(platform::locations::kRunFolder),
        "ProtectHome=yes",
        "PrivateTmp=yes",
        "PrivateDevices=yes",
        "ProtectKernelTunables=yes",
        "ProtectKernelModules=yes",
        "ProtectKernelLogs=yes",
        "ProtectControlGroups=yes",
        "ProtectClock=yes",
        "ProtectHostname=yes",
        "ProtectProc=invisible",
        "RestrictSUIDSGID=yes",
        "MemoryDenyWriteExecute=yes",
    };
}

std::vector<std::string> With(std::vector<std::string> own,
                              const std::vector<std::string>& view = {}) {
    std::vector<std::string> lines = Common();
    lines.insert(lines.end(), view.begin(), view.end());
    lines.insert(lines.end(), own.begin(), own.end());
    return lines;
}

}  // namespace

std::vector<std::string> ServiceSandbox() {
    return With({
        "# It scans and quarantines every file of the machine and decides whether a file lies",
        "# in a folder by looking its name up in its own mount namespace: it keeps the",
        "# machine's (no ProtectSystem, ProtectHome, PrivateTmp, PrivateDevices,",
        "# ProtectKernelTunables/Modules/Logs or ProtectControlGroups, which would each give",
        "# it a namespace of its own), restores a file with its set-id bits (no",
        "# RestrictSUIDSGID), loads the 7-Zip library (no MemoryDenyWriteExecute) and reports",
        "# the machine's name (no ProtectHostname).",
        // Files as root and as their users (file-system ids and groups), restored with
        // their owner, mode and times; processes that run a detected file ended; writers
        // probed with read leases; other users' /proc entries (their images, their open
        // files, /proc/PID/map_files of an unlinked image) read; the threads that answer
        // the opens raised above the openers' priority.
        "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER "
        "CAP_FSETID CAP_KILL CAP_SETUID CAP_SETGID CAP_LEASE CAP_SYS_PTRACE "
        "CAP_CHECKPOINT_RESTORE CAP_SYS_NICE",
        // Its clients and daemons, the update and cloud servers, the drive events.
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
        "RestrictNamespaces=yes",
        // The devices it opens: block devices, read for their volumes' identities.
        "DevicePolicy=closed",
        "DeviceAllow=block-* r",
        "ProtectClock=yes",
        // Where it reads the file filter's opens it marks clean files in the filter's
        // groups (fanotify_mark); the programs it runs (systemctl, resolvectl, nscd) need
        // no more than a service's calls.
        "SystemCallFilter=@system-service fanotify_mark",
    });
}

std::vector<std::string> DaemonSandbox(DriverDaemon daemon) {
    switch (daemon) {
        case DriverDaemon::FileFilter:
            return With({
                "# It marks the file systems of every mount namespace of the machine and",
                "# answers every open on them: it keeps the machine's mount namespace (no",
                "# ProtectSystem, ProtectHome, PrivateTmp, PrivateDevices,",
                "# ProtectKernelTunables/Modules/Logs or ProtectControlGroups, which would each",
                "# give it a namespace of its own) and enters the others' (mount namespaces",
                "# alone: RestrictNamespaces=mnt, no @mount call). It is handed the open files",
                "# of every kind of file, devices too: no device policy.",
                // fanotify permission events and marks; every folder and /proc/PID/root of
                // the machine; leases on the files it keeps open; the kernel's process
                // connector, which tells of new processes and their namespaces.
                "CapabilityBoundingSet=CAP_SYS_ADMIN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH "
                "CAP_SYS_PTRACE CAP_LEASE CAP_NET_ADMIN",
                "RestrictAddressFamilies=AF_UNIX AF_NETLINK",
                "IPAddressDeny=any",
                "RestrictNamespaces=mnt",
                "RestrictSUIDSGID=yes",
                "MemoryDenyWriteExecute=yes",
                "ProtectHostname=yes",
                // Its groups and marks, and the files its events name by handle.
                "SystemCallFilter=@system-service fanotify_init fanotify_mark open_by_handle_at",
            });
        case DriverDaemon::NetFilter:
            return With({
                // Its chains through iptables-restore and iptables-save, the NFQUEUE netlink
                // socket, raw sockets for the answers it sends (so no IPAddressDeny: the
                // answers would be dropped).
                "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW",
                "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6",
                "RestrictNamespaces=yes",
                // iptables-legacy (where an administrator chose it over Debian's nft one)
                // locks /run/xtables.lock, which it cannot make in the read-only /run: it is
                // made beforehand, outside the sandbox, when missing.
                "ExecStartPre=+/bin/sh -c ': >>/run/xtables.lock'",
                "SystemCallFilter=@system-service",
            }, PrivateView());
        case DriverDaemon::ProcessGuard:
            return With({
                // BPF-LSM programs loaded and attached (their maps' memory too); securityfs
                // mounted in a mount namespace of its own where the machine has none.
                "CapabilityBoundingSet=CAP_SYS_ADMIN CAP_BPF CAP_PERFMON CAP_SYS_RESOURCE",
                "RestrictAddressFamilies=AF_UNIX",
                "PrivateNetwork=yes",
                "IPAddressDeny=any",
                "RestrictNamespaces=mnt",
                "SystemCallFilter=@system-service bpf mount",
            }, PrivateView());
    }
    return Common();
}

}  // namespace Velnor::Install
