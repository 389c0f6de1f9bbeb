#include "velnor/realtime/started_programs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/driver_daemon.h"
#include "platform/file_identity.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "procguard/exec_reports.h"
#include "velnor/reports/detection_log.h"
#include "velnor/threats/running_processes.h"

namespace Velnor::Realtime {

using platform::UniqueFd;

namespace {

// The start of process `pid` in clock ticks since boot (/proc/PID/stat, field 22).
std::optional<uint64_t> StartTicksOf(pid_t pid) {
    UniqueFd stat(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat) return std::nullopt;
    char text[4096];
    size_t size = 0;
    while (size < sizeof text - 1) {
        const ssize_t got = ::read(stat.Get(), text + size, sizeof text - 1 - size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size += size_t(got);
    }
    text[size] = '\0';
    // The command name (field 2) may hold anything, parentheses and spaces too: the fields
    // after it are counted from its last closing parenthesis.
    const char* field = std::strrchr(text, ')');
    if (field == nullptr) return std::nullopt;
    for (int number = 2; number < 22; ++number) {
        field = std::strchr(field + 1, ' ');
        if (field == nullptr) return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long ticks = std::strtoull(field + 1, &end, 10);
    if (end == field + 1 || errno != 0) return std::nullopt;
    return ticks;
}

std::string LinkOf(const std::string& link) {
    std::string target(4096, '\0');
    const ssize_t size = ::readlink(link.c_str(), target.data(), target.size());
    if (size <= 0 || size_t(size) >= target.size()) return {};
    target.resize(size_t(size));
    return target;
}

// The reported process held by its pidfd, and the image it runs.
struct TakenProcess {
    Threats::RunningProcess process;
    UniqueFd image;
    std::string path;
    bool named = false;
};

// Nothing when the process has gone, its id names another process by now, or it runs
// another program by now (which has its own report, or was judged by the file filter).
std::optional<TakenProcess> Take(const procguard::ExecReport& report) {
    TakenProcess taken;
    taken.process.pid = pid_t(report.processId);
    taken.process.pidfd = Threats::OpenProcess(taken.process.pid);
    if (!taken.process.pidfd) return std::nullopt;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const std::optional<uint64_t> ticks = StartTicksOf(taken.process.pid);
    if (ticksPerSecond <= 0 || !ticks ||
        *ticks != report.startTime / (1'000'000'000ull / uint64_t(ticksPerSecond)))
        return std::nullopt;
    const std::string exe = "/proc/" + std::to_string(taken.process.pid) + "/exe";
    taken.image.Reset(::open(exe.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat image {};
    if (!taken.image || ::fstat(taken.image.Get(), &image) != 0 || !S_ISREG(image.st_mode) ||
        major(image.st_dev) != report.deviceMajor || minor(image.st_dev) != report.deviceMinor ||
        uint64_t(image.st_ino) != report.inode)
        return std::nullopt;
    taken.path = LinkOf(exe);
    // A process holds its id until it is reaped: while the pidfd's process is still there,
    // everything read above through /proc/PID was its own.
    if (::syscall(SYS_pidfd_send_signal, taken.process.pidfd.Get(), 0, nullptr, 0) != 0)
        return std::nullopt;
    taken.named = !taken.path.empty() && platform::NameReachesFile(taken.image.Get(), taken.path);
    return taken;
}

std::string WhereStarted(uint32_t reasons) {
    if (reasons & procguard::kInternalMount) return "started from a memory file";
    if (reasons & procguard::kDetachedMount) return "started from a mount in no namespace";
    return "started from a file system the file filter does not watch";
}

// The reports waiting to be judged, by user: a user holds at most a quarter of the places,
// and the judging thread takes the users' oldest reports in turn, so one user who starts
// programs by the thousand neither fills the queue nor holds up anyone else's.
class WaitingReports {
  public:
    explicit WaitingReports(size_t places)
        : places_(places), share_(std::max<size_t>(1, places / 4)) {}

    // False when the user's share or the queue is full: the report goes unjudged.
    bool Push(const procguard::ExecReport& report) {
        std::deque<procguard::ExecReport>& own = byUser_[report.userId];
        if (count_ >= places_ || own.size() >= share_) {
            if (own.empty()) byUser_.erase(report.userId);
            return false;
        }
        if (own.empty()) turns_.push_back(report.userId);
        own.push_back(report);
        ++count_;
        return true;
    }
    std::optional<procguard::ExecReport> Pop() {
        if (turns_.empty()) return std::nullopt;
        const uint32_t user = turns_.front();
        turns_.pop_front();
        std::deque<procguard::ExecReport>& own = byUser_[user];
        const procguard::ExecReport report = own.front();
        own.pop_front();
        --count_;
        if (own.empty()) {
            byUser_.erase(user);
        } else {
            turns_.push_back(user);
        }
        return report;
    }
    bool Empty() const { return count_ == 0; }
    bool Holds(uint32_t user) const { return byUser_.contains(user); }

  private:
    const size_t places_;
    const size_t share_;
    size_t count_ = 0;
    std::map<uint32_t, std::deque<procguard::ExecReport>> byUser_;
    std::deque<uint32_t> turns_;  // the users with reports waiting, next first
};

void Signal(const UniqueFd& event) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = ::write(event.Get(), &one, sizeof one);
}

}  // namespace

struct StartedPrograms::Impl {
    StartedProgramsOptions options;
    std::thread runner;
    std::thread worker;
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // a stop, for the reader
    std::atomic<bool> connected{false};

    std::mutex lock;
    std::condition_variable changed;  // a stop or a retry, for the wait between attempts
    std::condition_variable queued;   // a report or a stop, for the judging thread
    bool stopping = false;
    bool retryNow = false;
    std::unique_ptr<WaitingReports> waiting;
    // The users whose reports were let go since they last had none waiting.
    std::set<uint32_t> overflowing;

    void Log(std::string_view line) const {
        if (options.log) options.log(line);
    }

    // ---- The port ------------------------------------------------------------------------

    void Lost(const procguard::ReportsLost& now, procguard::ReportsLost& heard) {
        if (now.bufferFull > heard.bufferFull)
            Log("vprocguard: " + std::to_string(now.bufferFull - heard.bufferFull) +
                " program start(s) went unjudged: the kernel's report buffer was full");
        if (now.notRead > heard.notRead)
            Log("vprocguard: " + std::to_string(now.notRead - heard.notRead) +
                " program start(s) went unjudged: the service was not reading");
        heard = now;
    }

    // Reads the port until it ends or a stop is asked for.
    void Serve(const UniqueFd& port) {
        procguard::ReportsLost heard;
        bool malformedLogged = false;
        pollfd fds[2] = {{port.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) {
                std::lock_guard hold(lock);
                if (stopping) return;
            }
            if (fds[0].revents == 0) continue;
            uint8_t bytes[procguard::kMaxRecord + 1];
            const ssize_t got = ::recv(port.Get(), bytes, sizeof bytes, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (got <= 0) return;
            const auto record =
                procguard::DecodeRecord(std::span<const uint8_t>(bytes, size_t(got)));
            if (!record) {
                if (!malformedLogged) Log("vprocguard: a malformed report was dropped");
                malformedLogged = true;
            } else if (record->kind == procguard::RecordKind::Lost) {
                Lost(record->lost, heard);
            } else {
                Queue(record->exec);
            }
        }
    }

    void Run() {
        std::chrono::milliseconds pause = options.minBackoff;
        bool saidUnreachable = false;
        do {
            const UniqueFd port = platform::drivers::ConnectToPort(procguard::ReportPortPath());
            if (!port) {
                if (!saidUnreachable)
                    Log("vprocguard: the process guard's report port cannot be reached; trying "
                        "again");
                saidUnreachable = true;
                continue;
            }
            pause = options.minBackoff;
            saidUnreachable = false;
            connected = true;
            Log("vprocguard: program starts are judged");
            Serve(port);
            connected = false;
            Log("vprocguard: program starts are no longer judged");
        } while (PauseBeforeRetry(pause));
    }

    // Waits `pause` unless a stop or a retry comes first, and sets the next one: doubled up
    // to the limit, or the first again after a retry asked for. False on a stop.
    bool PauseBeforeRetry(std::chrono::milliseconds& pause) {
        std::unique_lock hold(lock);
        const bool woken = changed.wait_for(hold, pause, [&] { return stopping || retryNow; });
        retryNow = false;  // the next attempt is the one asked for
        pause = woken ? options.minBackoff : std::min(pause * 2, options.maxBackoff);
        return !stopping;
    }

    // ---- Judging ---------------------------------------------------------------------------

    void Queue(const procguard::ExecReport& report) {
        if (options.judging && !options.judging()) return;
        {
            std::lock_guard hold(lock);
            if (!waiting->Push(report)) {
                if (overflowing.insert(report.userId).second)
                    Log("vprocguard: too many program starts of uid " +
                        std::to_string(report.userId) +
                        " wait to be judged; further ones go unjudged");
                return;
            }
        }
        queued.notify_one();
    }

    void Judge(const procguard::ExecReport& report) {
        std::optional<TakenProcess> taken = Take(report);
        if (!taken || !options.judge) return;
        const std::u16string path = platform::FromUtf8(taken->path);
        const ImageJudgement judgement =
            options.judge({taken->image.Get(), taken->process.pid, path, taken->named});
        if (!judgement.infected) return;
        const std::string pid = std::to_string(taken->process.pid);
        const std::string started = WhereStarted(report.reasons);
        const auto said = [&](const std::string& line) {
            if (options.detectionLog) {
                options.detectionLog(report.userId, path, line);
            } else {
                Log(line);
            }
        };
        const bool ended = Kill(taken->process);
        const int error = errno;
        if (ended) {
            said(Reports::DetectionLine(judgement.threat, path,
                                        "process " + pid + " ended (" + started + ")"));
        } else {
            said(Reports::DetectionLine(judgement.threat, path,
                                        "process " + pid + " (" + started +
                                            ") could not be ended: " + std::strerror(error)));
        }
        if (!taken->named) {
            said(Reports::DetectionLine(
                judgement.threat, path,
                (report.reasons & procguard::kInternalMount)
                    ? "no file to quarantine (a memory file)"
                    : "no file to quarantine (its name reaches no such file here)"));
        }
        if (judgement.report) judgement.report();
    }

    void Work() {
        for (;;) {
            procguard::ExecReport report;
            {
                std::unique_lock hold(lock);
                queued.wait(hold, [&] { return stopping || !waiting->Empty(); });
                if (stopping) return;
                report = *waiting->Pop();
                if (!waiting->Holds(report.userId)) overflowing.erase(report.userId);
            }
            try {
                Judge(report);
            } catch (const std::exception& error) {
                Log(std::string("vprocguard: a program start could not be judged: ") +
                    error.what());
            }
        }
    }
};

StartedPrograms::StartedPrograms(StartedProgramsOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->waiting = std::make_unique<WaitingReports>(impl_->options.maxWaiting);
}

StartedPrograms::~StartedPrograms() { Stop(); }

void StartedPrograms::Start() {
    if (impl_->runner.joinable()) return;
    impl_->worker = std::thread([impl = impl_.get()] { impl->Work(); });
    impl_->runner = std::thread([impl = impl_.get()] { impl->Run(); });
}

void StartedPrograms::Stop() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->queued.notify_all();
    Signal(impl_->wake);
    if (impl_->runner.joinable()) impl_->runner.join();
    if (impl_->worker.joinable()) impl_->worker.join();
}

void StartedPrograms::ConnectNow() {
    {
        std::lock_guard hold(impl_->lock);
        impl_->retryNow = true;
    }
    impl_->changed.notify_all();
}

bool StartedPrograms::Connected() const { return impl_->connected; }

}  // namespace Velnor::Realtime
