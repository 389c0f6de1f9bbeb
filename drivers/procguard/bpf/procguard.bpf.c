// Kernel side of the process guard: BPF-LSM programs that keep every other process from
// signalling or attaching to the protected service process.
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

#define EPERM 1
#define PTRACE_MODE_ATTACH 0x02

char LICENSE[] SEC("license") = "GPL";

// Set by the daemon before loading: the installed service program's file.
const volatile __u64 program_dev = 0;  // kernel encoding: major << 20 | minor
const volatile __u64 program_ino = 0;

// The daemon's self-test: while set, this process id counts as protected.
volatile __u32 selftest_tgid = 0;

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
