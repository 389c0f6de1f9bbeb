#include "process_guard.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "exec_report.h"
#include "platform/unique_fd.h"
#include "procguard.skel.h"

namespace procguard {
namespace {

constexpr const char* kSecurityFs = "/sys/kernel/security";

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ListsBpf(const std::string& list) {
    std::stringstream in(list);
    std::string name;
    while (std::getline(in, name, ',')) {
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        if (name == "bpf") return true;
    }
    return false;
}

std::string Errno(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// Reads the kernel's list with securityfs mounted in a mount namespace of a short-lived
// child, so the machine's own mounts never change.
std::string ReadKernelListPrivately() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    platform::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        // Only system calls here: the parent may have threads.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(1);
        if (::access(kKernelLsmList, F_OK) != 0 &&
            ::mount("securityfs", kSecurityFs, "securityfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            ::_exit(1);
        int list = ::open(kKernelLsmList, O_RDONLY | O_CLOEXEC);
        if (list < 0) ::_exit(1);
        char buffer[512];
        ssize_t got = ::read(list, buffer, sizeof buffer);
        if (got > 0 && ::write(writeEnd.Get(), buffer, static_cast<size_t>(got)) != got) ::_exit(1);
        ::_exit(0);
    }
    writeEnd.Reset();
    std::string list;
    char buffer[512];
    for (;;) {
        ssize_t got = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        list.append(buffer, static_cast<size_t>(got));
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return list;
}

}  // namespace

std::string BpfLsmMissing(const std::string& lsmList) {
    std::string list = lsmList == kKernelLsmList && ::access(kKernelLsmList, F_OK) != 0
                           ? ReadKernelListPrivately()
                           : ReadWhole(lsmList);
    if (list.empty()) return lsmList + " cannot be read";
    if (!ListsBpf(list)) return "the kernel's active security modules do not include bpf";
    return {};
}

struct ProcessGuard::Bpf {
    procguard_bpf* skeleton = nullptr;
    ring_buffer* reports = nullptr;
    const std::function<void(const ExecReport&)>* take = nullptr;  // during TakeReports
    ~Bpf() {
        ring_buffer__free(reports);
        procguard_bpf__destroy(skeleton);
    }

    static int OnReport(void* context, void* data, size_t size) {
        auto* bpf = static_cast<Bpf*>(context);
        exec_report raw{};
        if (size < sizeof raw || bpf->take == nullptr) return 0;
        std::memcpy(&raw, data, sizeof raw);
        ExecReport report;
        report.processId = raw.tgid;
        report.userId = raw.uid;
        report.reasons = raw.reasons;
        report.startTime = raw.start_boottime;
        // The kernel keeps a super block's device as major << 20 | minor.
        report.deviceMajor = uint32_t(raw.dev >> 20);
        report.deviceMinor = uint32_t(raw.dev & 0xfffff);
        report.inode = raw.ino;
        (*bpf->take)(report);
        return 0;
    }
};

ProcessGuard::ProcessGuard(std::unique_ptr<Bpf> bpf) : bpf_(std::move(bpf)) {}
ProcessGuard::~ProcessGuard() = default;

std::unique_ptr<ProcessGuard> ProcessGuard::Start(const std::string& programPath,
                                                  uint32_t reportNetNs, std::string* error) {
    struct stat program {};
    if (::stat(programPath.c_str(), &program) != 0) {
        *error = Errno(("the service program " + programPath).c_str(), errno);
        return nullptr;
    }
    auto bpf = std::make_unique<Bpf>();
    bpf->skeleton = procguard_bpf__open();
    if (!bpf->skeleton) {
        *error = Errno("the BPF programs cannot be opened", errno);
        return nullptr;
    }
    // The kernel keeps a super block's device as major << 20 | minor.
    bpf->skeleton->rodata->program_dev =
        (static_cast<uint64_t>(major(program.st_dev)) << 20) | minor(program.st_dev);
    bpf->skeleton->rodata->program_ino = program.st_ino;
    bpf->skeleton->rodata->report_net_ns = reportNetNs;
    if (int rc = procguard_bpf__load(bpf->skeleton); rc != 0) {
        *error = Errno("the BPF programs cannot be loaded", -rc);
        return nullptr;
    }
    bpf->reports = ring_buffer__new(bpf_map__fd(bpf->skeleton->maps.exec_reports), &Bpf::OnReport,
                                    bpf.get(), nullptr);
    if (!bpf->reports) {
        *error = Errno("the report ring cannot be read", errno);
        return nullptr;
    }
    // The hooks first, then the pass over running processes: nothing started in between
    // is missed.
    bpf_program__set_autoattach(bpf->skeleton->progs.adopt, false);
    if (int rc = procguard_bpf__attach(bpf->skeleton); rc != 0) {
        *error = Errno("the BPF programs cannot be attached", -rc);
        return nullptr;
    }
    std::unique_ptr<ProcessGuard> guard(new ProcessGuard(std::move(bpf)));

    bpf_link* link = bpf_program__attach_iter(guard->bpf_->skeleton->progs.adopt, nullptr);
    if (!link) {
        *error = Errno("running instances cannot be looked for", errno);
        return nullptr;
    }
    platform::UniqueFd iterator(bpf_iter_create(bpf_link__fd(link)));
    if (!iterator) {
        *error = Errno("running instances cannot be looked for", errno);
        bpf_link__destroy(link);
        return nullptr;
    }
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(iterator.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) guard->adopted_ += buffer[i] == '\n';
    }
    bpf_link__destroy(link);
    return guard;
}

int ProcessGuard::ReportsFd() const { return ring_buffer__epoll_fd(bpf_->reports); }

void ProcessGuard::TakeReports(const std::function<void(const ExecReport&)>& take) {
    bpf_->take = &take;
    ring_buffer__consume(bpf_->reports);
    bpf_->take = nullptr;
}

uint64_t ProcessGuard::ReportsDropped() const {
    return __atomic_load_n(&bpf_->skeleton->bss->reports_dropped, __ATOMIC_RELAXED);
}

bool ProcessGuard::SelfTest(std::string* error) {
    pid_t child = ::fork();
    if (child < 0) {
        *error = Errno("the self-test cannot start a process", errno);
        return false;
    }
    if (child == 0) {
        for (;;) ::pause();
    }
    // The child is ours and not reaped, so its id cannot pass to another process meanwhile.
    bpf_->skeleton->bss->selftest_tgid = static_cast<uint32_t>(child);
    int refused = ::kill(child, SIGKILL) != 0 && errno == EPERM;
    bool aliveAnswers = ::kill(child, 0) == 0;
    bpf_->skeleton->bss->selftest_tgid = 0;
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!refused) {
        *error = "the kernel did not refuse a signal to a protected process";
        return false;
    }
    if (!aliveAnswers) {
        *error = "signal 0 to a protected process was refused";
        return false;
    }
    return true;
}

}  // namespace procguard
