// Kernel side of the process guard: BPF-LSM programs that keep every other process from
// signalling or attaching to the protected service process, and a program on the exec
// tracepoint that tells the daemon of each program started from a file the file filter
// could not have judged at its open.
//
// Identity: a process is protected when a root process executes the installed service
// program (the file's device and inode, compared at exec, so a look-alike command line or a
// copy elsewhere gains nothing). It is keyed by its process id and its start time and
// dropped at its exit or when it executes something else, so a later process that reuses
// the id inherits nothing.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "exec_report.h"

#define EPERM 1
#define PTRACE_MODE_ATTACH 0x02
#define FS_OPEN_PERM 0x00010000
#define MNT_INTERNAL 0x4000
// The inode number every anonymous mount namespace carries on kernels that give them one.
#define MNT_NS_ANON_INO 0xEFFFFFF7u

char LICENSE[] SEC("license") = "GPL";

// Set by the daemon before loading: the installed service program's file.
const volatile __u64 program_dev = 0;  // kernel encoding: major << 20 | minor
const volatile __u64 program_ino = 0;

// Set by the daemon before loading: when not 0, only programs started in the network
// namespace of this inode number are reported (a test root's guard leaves the machine's
// programs alone).
const volatile __u32 report_net_ns = 0;

// The daemon's self-test: while set, this process id counts as protected.
volatile __u32 selftest_tgid = 0;

// Reports that found the ring full and were dropped; the exec itself never waits.
__u64 reports_dropped = 0;

// Programs started from files the file filter could not have judged (struct exec_report).
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 256 * 1024);
} exec_reports SEC(".maps");

// Protected processes: process id -> start time of the process (its leader), in ns.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 64);
    __type(key, __u32);
    __type(value, __u64);
} protected_processes SEC(".maps");

static __always_inline int is_program(struct file* file) {
    if (!file) return 0;
    struct inode* inode = BPF_CORE_READ(file, f_inode);
    if (!inode) return 0;
    __u64 ino = BPF_CORE_READ(inode, i_ino);
    __u64 dev = BPF_CORE_READ(inode, i_sb, s_dev);
    return ino == program_ino && dev == program_dev;
}

static __always_inline __u64 start_of(struct task_struct* task) {
    return BPF_CORE_READ(task, group_leader, start_time);
}

static __always_inline int is_protected(struct task_struct* task) {
    __u32 tgid = BPF_CORE_READ(task, tgid);
    if (tgid == 0) return 0;
    if (selftest_tgid != 0 && tgid == selftest_tgid) return 1;
    __u64* start = bpf_map_lookup_elem(&protected_processes, &tgid);
    return start && *start == start_of(task);
}

// Is the current process the target itself? A process may always signal or inspect itself.
static __always_inline int is_self(struct task_struct* target) {
    return (__u32)(bpf_get_current_pid_tgid() >> 32) == BPF_CORE_READ(target, tgid);
}

// ---- Which files the file filter could not have judged ----------------------------------
//
// The file filter marks whole file systems (or, where the kernel refuses that, mounts) for
// open-permission events, and sets ignore marks on the inodes of clean files; a program's
// file whose inode, mount and super block carry no such watch was opened unjudged. The
// masks moved across kernels, so each is read only where its field exists (CO-RE flavours).

struct super_block___masked {
    __u32 s_fsnotify_mask;
} __attribute__((preserve_access_index));
struct fsnotify_sb_info___marks {
    struct fsnotify_mark_connector* sb_marks;
} __attribute__((preserve_access_index));
struct super_block___info {
    struct fsnotify_sb_info___marks* s_fsnotify_info;
} __attribute__((preserve_access_index));
struct super_block___connector {
    struct fsnotify_mark_connector* s_fsnotify_marks;
} __attribute__((preserve_access_index));
struct mount___masked {
    __u32 mnt_fsnotify_mask;
} __attribute__((preserve_access_index));
struct mnt_namespace___seq {
    __u64 seq;
} __attribute__((preserve_access_index));

static __always_inline int super_block_watched(struct super_block* sb) {
    struct super_block___masked* masked = (void*)sb;
    if (bpf_core_field_exists(masked->s_fsnotify_mask))
        return (BPF_CORE_READ(masked, s_fsnotify_mask) & FS_OPEN_PERM) != 0;
    // A layout without the mask: any mark on the super block counts as a watch, so an
    // unknown layout costs reports, never a flood of them.
    struct super_block___info* info = (void*)sb;
    if (bpf_core_field_exists(info->s_fsnotify_info))
        return BPF_CORE_READ(info, s_fsnotify_info, sb_marks) != 0;
    struct super_block___connector* connector = (void*)sb;
    if (bpf_core_field_exists(connector->s_fsnotify_marks))
        return BPF_CORE_READ(connector, s_fsnotify_marks) != 0;
    return 1;
}

static __always_inline int mount_watched(struct mount* mnt) {
    struct mount___masked* masked = (void*)mnt;
    if (bpf_core_field_exists(masked->mnt_fsnotify_mask))
        return (BPF_CORE_READ(masked, mnt_fsnotify_mask) & FS_OPEN_PERM) != 0;
    return 0;
}

// A mount no namespace holds: unmounted lazily while in use, or made by fsmount or
// open_tree and never attached (those sit in an anonymous namespace of their own).
static __always_inline int mount_detached(struct mount* mnt) {
    struct mnt_namespace* ns = BPF_CORE_READ(mnt, mnt_ns);
    if (!ns) return 1;
    struct mnt_namespace___seq* numbered = (void*)ns;
    if (bpf_core_field_exists(numbered->seq)) return BPF_CORE_READ(numbered, seq) == 0;
    __u32 inum = BPF_CORE_READ(ns, ns.inum);
    return inum == 0 || inum == MNT_NS_ANON_INO;
}

static __always_inline __u64 boot_start_of(struct task_struct* task) {
    return BPF_CORE_READ(task, group_leader, start_boottime);
}

// Why the file filter could not have judged `file` at its open; 0 when it could.
static __always_inline __u32 unjudged_reasons(struct file* file) {
    struct inode* inode = BPF_CORE_READ(file, f_inode);
    struct vfsmount* vfsmount = BPF_CORE_READ(file, f_path.mnt);
    if (!inode || !vfsmount) return 0;
    struct mount* mnt = (void*)((char*)vfsmount - bpf_core_field_offset(struct mount, mnt));
    __u32 reasons = 0;
    if (BPF_CORE_READ(vfsmount, mnt_flags) & MNT_INTERNAL) {
        reasons |= EXEC_INTERNAL_MOUNT;
    } else if (mount_detached(mnt)) {
        reasons |= EXEC_DETACHED_MOUNT;
    }
    if (!(BPF_CORE_READ(inode, i_fsnotify_mask) & FS_OPEN_PERM) && !mount_watched(mnt) &&
        !super_block_watched(BPF_CORE_READ(inode, i_sb)))
        reasons |= EXEC_UNWATCHED;
    return reasons;
}

static __always_inline void report_if_unjudged(struct task_struct* task, struct file* file) {
    if (!file) return;
    if (report_net_ns != 0 && BPF_CORE_READ(task, nsproxy, net_ns, ns.inum) != report_net_ns)
        return;
    __u32 reasons = unjudged_reasons(file);
    if (!reasons) return;
    struct exec_report* report = bpf_ringbuf_reserve(&exec_reports, sizeof *report, 0);
    if (!report) {
        __sync_fetch_and_add(&reports_dropped, 1);
        return;
    }
    report->tgid = BPF_CORE_READ(task, tgid);
    report->uid = BPF_CORE_READ(task, cred, uid.val);
    report->reasons = reasons;
    report->reserved = 0;
    report->start_boottime = boot_start_of(task);
    report->dev = BPF_CORE_READ(file, f_inode, i_sb, s_dev);
    report->ino = BPF_CORE_READ(file, f_inode, i_ino);
    bpf_ringbuf_submit(report, 0);
}

SEC("lsm/bprm_committed_creds")
int BPF_PROG(on_exec, struct linux_binprm* bprm) {
    struct task_struct* task = (struct task_struct*)bpf_get_current_task_btf();
    __u32 tgid = BPF_CORE_READ(task, tgid);
    // Only a root process running the installed program is the service; anyone else who
    // runs it gets an ordinary process. The new credentials are committed by now: they
    // are the task's own.
    if (is_program(BPF_CORE_READ(bprm, file)) && BPF_CORE_READ(task, cred, euid.val) == 0) {
        __u64 start = start_of(task);
        bpf_map_update_elem(&protected_processes, &tgid, &start, BPF_ANY);
    } else {
        bpf_map_delete_elem(&protected_processes, &tgid);
    }
    return 0;
}

// Once an exec has succeeded: the program the process now runs (its /proc/PID/exe), so a
// report never names a program that did not start. A script's own file is not looked at
// here: its interpreter is the program.
SEC("tp_btf/sched_process_exec")
int BPF_PROG(report_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
    report_if_unjudged(task, BPF_CORE_READ(bprm, file));
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(on_exit, struct task_struct* task) {
    if (task->pid != task->tgid) return 0;
    __u32 tgid = task->tgid;
    __u64* start = bpf_map_lookup_elem(&protected_processes, &tgid);
    if (start && *start == task->start_time) bpf_map_delete_elem(&protected_processes, &tgid);
    return 0;
}

SEC("lsm/task_kill")
int BPF_PROG(refuse_kill, struct task_struct* target, struct kernel_siginfo* info, int sig,
             const struct cred* cred, int ret) {
    if (ret != 0) return ret;
    // Signal 0 only asks whether the process exists.
    if (sig == 0) return 0;
    if (is_protected(target) && !is_self(target)) return -EPERM;
    return 0;
}

SEC("lsm/ptrace_access_check")
int BPF_PROG(refuse_attach, struct task_struct* child, unsigned int mode, int ret) {
    if (ret != 0) return ret;
    // Reading (ps, /proc/PID/status) stays open; attaching, /proc/PID/mem and
    // process_vm_writev would let another process end or rewrite the service.
    if (!(mode & PTRACE_MODE_ATTACH)) return 0;
    if (is_protected(child) && !is_self(child)) return -EPERM;
    return 0;
}

// Adoption: one pass over every process when the guard starts, so a service that was
// already running is protected too.
SEC("iter/task")
int adopt(struct bpf_iter__task* ctx) {
    struct task_struct* task = ctx->task;
    if (!task || task->pid != task->tgid) return 0;
    struct mm_struct* mm = task->mm;
    if (!mm) return 0;
    struct file* exe = BPF_CORE_READ(mm, exe_file);
    if (!is_program(exe)) return 0;
    if (BPF_CORE_READ(task, cred, euid.val) != 0) return 0;
    __u32 tgid = task->tgid;
    __u64 start = task->start_time;
    bpf_map_update_elem(&protected_processes, &tgid, &start, BPF_ANY);
    BPF_SEQ_PRINTF(ctx->meta->seq, "%u\n", tgid);
    return 0;
}
