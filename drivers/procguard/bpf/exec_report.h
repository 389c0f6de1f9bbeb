// The record the guard's exec hook puts into its ring buffer, shared by the BPF programs and
// the daemon that reads the ring. Host byte order; the daemon turns it into a port record
// (include/procguard/exec_reports.h).
#pragma once

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

// Why the file filter could not have judged the program's file at its open.
#define EXEC_UNWATCHED 1u       // no open-permission watch on its inode, mount or super block
#define EXEC_INTERNAL_MOUNT 2u  // a kernel-internal mount (memfd, and the like)
#define EXEC_DETACHED_MOUNT 4u  // a mount in no mount namespace, or in an anonymous one

struct exec_report {
    __u32 tgid;
    __u32 uid;      // the process's real user id
    __u32 reasons;  // EXEC_* bits, at least one
    __u32 reserved;
    __u64 start_boottime;  // the process's start, ns of the boot-time clock
    __u64 dev;             // the file's super block device, kernel encoding (major << 20 | minor)
    __u64 ino;
};
