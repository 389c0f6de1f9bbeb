// The process guard: keeps every other process, root included, from signalling, tracing
// or writing into the protection service process, through BPF-LSM programs on task_kill
// and ptrace_access_check; and tells of each program started from a file the file filter
// could not have judged at its open (procguard/exec_reports.h), through a ring buffer a
// program on the exec tracepoint fills and never waits on.
//
// The protected process is one that a root process started by executing the installed
// service program (matched by the file's device and inode at exec), keyed by process id
// and start time and forgotten at its exit or its next exec; an instance already running
// when the guard starts is adopted. Signal 0 stays allowed, and the process may always
// signal and inspect itself. The programs detach when the guard object goes (or its
// process ends). Signals the kernel sends itself, the OOM killer and cgroup.kill do not
// pass the hook (docs/process-guard.md).
//
// Thread contract: one owning thread; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "procguard/exec_reports.h"

namespace procguard {

inline constexpr const char* kKernelLsmList = "/sys/kernel/security/lsm";

// "" when the kernel's active LSM list (the file, normally kKernelLsmList) names "bpf";
// otherwise why not. For the kernel's own list securityfs is mounted for the reading when
// it is not mounted, and unmounted again.
std::string BpfLsmMissing(const std::string& lsmList = kKernelLsmList);

class ProcessGuard {
public:
    // Loads and attaches the programs for the service program at programPath and adopts a
    // running instance. `reportNetNs`: when not 0, only programs started in the network
    // namespace of that inode number are reported. nullptr and *error when the program file
    // or the kernel refuses.
    static std::unique_ptr<ProcessGuard> Start(const std::string& programPath, uint32_t reportNetNs,
                                               std::string* error);
    ~ProcessGuard();
    ProcessGuard(const ProcessGuard&) = delete;
    ProcessGuard& operator=(const ProcessGuard&) = delete;

    // Protects a child of its own and checks that a kill is refused (attaching succeeds
    // even where the LSM is inactive). False and *error when protection does not hold.
    bool SelfTest(std::string* error);
    // How many running instances were adopted at start.
    int Adopted() const { return adopted_; }

    // Readable while reports wait in the ring.
    int ReportsFd() const;
    // Hands every waiting report to `take`, without waiting for more.
    void TakeReports(const std::function<void(const ExecReport&)>& take);
    // Reports the kernel dropped with the ring full, since the start.
    uint64_t ReportsDropped() const;

private:
    struct Bpf;
    explicit ProcessGuard(std::unique_ptr<Bpf> bpf);
    std::unique_ptr<Bpf> bpf_;
    int adopted_ = 0;
};

}  // namespace procguard
