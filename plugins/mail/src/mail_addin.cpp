#include "velnor/mail/mail_addin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "kestrin/concurrency/task_queue.h"
#include "kestrin/concurrency/wait_handle.h"
#include "platform/user_folders.h"
#include "velnor/mail/judged_messages.h"
#include "velnor/mail/sender_check.h"

namespace Velnor::Mail {
namespace {

using Clock = std::chrono::steady_clock;

// A check whose message could not be judged (no connection, no verdict, a failed write) is
// asked again after these pauses, doubling up to the longest.
constexpr std::chrono::milliseconds kFirstRetry{2000};
constexpr std::chrono::milliseconds kLongestRetry{300000};

std::string FileNameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

class Runner {
  public:
    Runner(std::ostream& out, std::ostream& err)
        : out_(out), err_(err), context_(connector_, OutlookAddinContext::Waits{}),
          queue_([this](MailItemScanTask& task) { Check(task); }) {}

    ~Runner() {
        // No delivery may reach the queue once it goes.
        connector_.Unsubscribe(&context_);
        context_.Stop();
        queue_.Stop();
    }

    ServiceConnector& Connector() { return connector_; }
    OutlookAddinContext& Context() { return context_; }
    // Set when a check could not judge its message; the watch asks again later.
    const Kestrin::Concurrency::ManualResetEvent& RetryWanted() const { return retry_; }

    void Start() {
        queue_.Start();
        connector_.Start();
    }
    // A message named on the command line: checked whether or not it was judged before.
    void QueueNamed(const std::string& maildir, Subfolder sub, const std::string& name) {
        queue_.Push(MailItemScanTask{maildir, sub, name, true});
    }
    // A message found in the Maildir; nothing when a check of it is queued already (it is
    // found where it is then, should it have moved).
    void Queue(const std::string& maildir, Subfolder sub, const std::string& name) {
        {
            std::lock_guard hold(queued_lock_);
            if (!queued_.emplace(QueuedKey(maildir, name)).second) return;
        }
        queue_.Push(MailItemScanTask{maildir, sub, name, false});
    }
    // Connection made: a retry after it starts from the shortest pause.
    void Connected() { connected_.store(true); }
    bool TakeConnected() { return connected_.exchange(false); }
    // Every message of the subfolder not judged yet, in the order the folder lists them.
    void QueueUnjudged(const std::string& maildir, Subfolder sub) {
        std::string error;
        std::unique_ptr<Maildir> box = Maildir::Open(maildir, &error);
        if (!box) {
            Report(false, error);
            return;
        }
        JudgedMessages& judged = JudgedOf(*box);
        for (const std::string& name : box->List(sub)) {
            if (!judged.Contains(UniqueNameOf(name))) Queue(maildir, sub, name);
        }
    }
    void QueueUnjudged(const std::string& maildir) {
        QueueUnjudged(maildir, Subfolder::New);
        QueueUnjudged(maildir, Subfolder::Cur);
    }
    // Waits until every queued check has run.
    void Finish() { queue_.Stop(); }
    void Stop() {
        context_.Stop();
        queue_.Stop();
    }
    bool AllChecked() const { return !failed_.load(); }

  private:
    static std::string QueuedKey(const std::string& maildir, const std::string& name) {
        return maildir + '/' + std::string(UniqueNameOf(name));
    }

    // The record of the Maildir's judged messages, read on first use.
    JudgedMessages& JudgedOf(const Maildir& box) {
        std::lock_guard hold(judged_lock_);
        std::unique_ptr<JudgedMessages>& judged = judged_[box.Root()];
        if (!judged) {
            std::set<std::string> present;
            for (Subfolder sub : {Subfolder::New, Subfolder::Cur}) {
                for (const std::string& name : box.List(sub)) {
                    present.emplace(UniqueNameOf(name));
                }
            }
            std::string error;
            judged = JudgedMessages::Open(JudgedRecordPath(box.Root()), present, &error);
            if (!error.empty()) {
                Report(true, error + "; judged messages are remembered until the checker ends");
            }
        }
        return *judged;
    }

    void Check(const MailItemScanTask& task) {
        std::string error;
        std::unique_ptr<Maildir> box = Maildir::Open(task.maildir, &error);
        if (!box) {
            Report(false, error);
            return;
        }
        if (!task.named) {
            std::lock_guard hold(queued_lock_);
            queued_.erase(QueuedKey(task.maildir, task.name));
        }
        JudgedMessages& judged = JudgedOf(*box);
        const std::string unique(UniqueNameOf(task.name));
        if (!task.named && judged.Contains(unique)) return;
        Subfolder sub = task.sub;
        std::string name = task.name;
        CheckOutcome outcome = ScanMailItem(*box, sub, name, context_);
        // The mail client moved it since it was queued (new/ to cur/, or new flags): it is
        // judged where it is now.
        if (outcome.result == CheckResult::Gone && box->Locate(unique, sub, name)) {
            outcome = ScanMailItem(*box, sub, name, context_);
        }
        const std::string path = task.maildir + "/" + SubfolderName(sub) + "/" + name;
        if (IsJudgement(outcome.result)) {
            judged.Add(unique);
            // The tagged copy is a new message of the same folder, judged already.
            if (outcome.result == CheckResult::TaggedInPlace) {
                judged.Add(UniqueNameOf(FileNameOf(outcome.detail)));
            }
        } else if (outcome.result != CheckResult::Gone) {
            retry_.Set();
        }
        switch (outcome.result) {
            case CheckResult::Clean:
                Report(true, "clean: " + path);
                break;
            case CheckResult::NoSender:
                Report(true, "no sender: " + path);
                break;
            case CheckResult::Moved:
                Report(true, "tagged and moved: " + path + " -> " + outcome.detail);
                break;
            case CheckResult::TaggedInPlace:
                Report(true, "tagged: " + path + " -> " + outcome.detail);
                break;
            case CheckResult::AlreadyTagged:
                Report(true, "already tagged: " + path);
                break;
            case CheckResult::NoAnswer:
            case CheckResult::Failed:
            case CheckResult::Refused:
                Report(false, path + ": " + outcome.detail + "; left as it is");
                break;
            case CheckResult::NoVerdict:
            case CheckResult::Gone:
                break;
        }
    }
    void Report(bool ok, const std::string& line) {
        std::lock_guard hold(output_lock_);
        if (!ok) failed_.store(true);
        (ok ? out_ : err_) << line << std::endl;
    }

    std::ostream& out_;
    std::ostream& err_;
    std::mutex output_lock_;
    std::atomic<bool> failed_{false};
    std::mutex queued_lock_;
    std::set<std::string> queued_;  // Maildir and unique name of the checks queued
    std::atomic<bool> connected_{false};
    std::mutex judged_lock_;
    std::map<std::string, std::unique_ptr<JudgedMessages>> judged_;
    Kestrin::Concurrency::ManualResetEvent retry_;
    ServiceConnector connector_;
    OutlookAddinContext context_;
    Kestrin::Concurrency::SerialTaskQueue<MailItemScanTask> queue_;
};

// Follows DIR/new and DIR/cur until SIGINT or SIGTERM; false when they cannot be watched.
bool Watch(Runner& runner, const std::string& maildir, std::ostream& out, std::ostream& err) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
    const int notify = ::inotify_init1(IN_CLOEXEC);
    int folders[2] = {-1, -1};  // the watches of new/ and cur/
    bool watching = signals >= 0 && notify >= 0;
    for (Subfolder sub : {Subfolder::New, Subfolder::Cur}) {
        const std::string folder = maildir + "/" + SubfolderName(sub);
        int& watch = folders[sub == Subfolder::New ? 0 : 1];
        if (watching) {
            watch = ::inotify_add_watch(notify, folder.c_str(),
                                        IN_MOVED_TO | IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW |
                                            IN_DELETE_SELF | IN_MOVE_SELF);
        }
        if (watch < 0) {
            err << "cannot watch " << folder << std::endl;
            watching = false;
        }
    }
    if (watching) out << "watching " << maildir << "/new and " << maildir << "/cur" << std::endl;
    alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
    bool gone = false;
    std::optional<Clock::time_point> retryAt;
    std::chrono::milliseconds retryDelay = kFirstRetry;
    const int retry = runner.RetryWanted().Descriptor();
    while (watching && !gone) {
        int timeout = -1;
        if (retryAt) {
            timeout = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(*retryAt - Clock::now())
                       .count()));
        }
        pollfd fds[3] = {{notify, POLLIN, 0}, {signals, POLLIN, 0}, {retry, POLLIN, 0}};
        // While a retry is due, a further wish for one changes nothing.
        if (::poll(fds, retryAt ? 2 : 3, timeout) < 0) {
            if (errno == EINTR) continue;
            gone = true;
            break;
        }
        if (fds[1].revents != 0) break;
        if (!retryAt && fds[2].revents != 0) {
            runner.RetryWanted().Reset();
            if (runner.TakeConnected()) retryDelay = kFirstRetry;
            retryAt = Clock::now() + retryDelay;
            retryDelay = std::min(retryDelay * 2, kLongestRetry);
        }
        if (retryAt && Clock::now() >= *retryAt) {
            retryAt.reset();
            // Without a connection the checks could not be answered; making it queues them.
            if (runner.Connector().IsConnected()) runner.QueueUnjudged(maildir);
        }
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(notify, buffer, sizeof buffer);
        if (n <= 0) continue;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                runner.QueueUnjudged(maildir);
            } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                err << maildir << "/" << (event->wd == folders[0] ? "new" : "cur") << " is gone"
                    << std::endl;
                gone = true;
            } else if (event->len > 0 && !(event->mask & IN_ISDIR) && event->name[0] != '.') {
                runner.Queue(maildir, event->wd == folders[0] ? Subfolder::New : Subfolder::Cur,
                             event->name);
            }
        }
    }
    if (notify >= 0) ::close(notify);
    if (signals >= 0) ::close(signals);
    return watching && !gone;
}

constexpr int kMaildirTaken = -2;

// Takes the Maildir's lock (a file beside its record of judged messages) for this process:
// its descriptor, kMaildirTaken when another process holds it, -1 when there is no place
// for it (the checker then runs unguarded).
int LockMaildir(const std::string& maildir) {
    const std::string record = JudgedRecordPath(maildir);
    if (record.empty()) return -1;
    const std::string folder = record.substr(0, record.find_last_of('/'));
    for (size_t at = 1; at != std::string::npos;) {
        at = folder.find('/', at + 1);
        ::mkdir(folder.substr(0, at).c_str(), 0700);
    }
    const int fd =
        ::open((record + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        ::close(fd);
        return taken ? kMaildirTaken : -1;
    }
    return fd;
}

}  // namespace

void PrintAddinUsage(std::ostream& out) {
    out << "Usage: Velnor.OutlookAddin --maildir DIR [--cur] [--watch]\n"
           "       Velnor.OutlookAddin --watch\n"
           "       Velnor.OutlookAddin MESSAGE...\n"
           "Asks the protection service about the sender of each message; a flagged message\n"
           "gets a warning after its subject and moves to the Maildir's .INFECTED folder.\n"
           "Each message of a Maildir is judged once: the checker keeps a record of those it\n"
           "judged in $XDG_STATE_HOME/velnor/mail/ (messages named on the command line are\n"
           "checked again).\n"
           "  --maildir DIR  check the messages in DIR/new not judged yet\n"
           "  --cur          also those in DIR/cur\n"
           "  --watch        check those of DIR/new and DIR/cur, then every message delivered\n"
           "                 or moved there, and all not judged yet whenever the service\n"
           "                 connection is made anew, until interrupted; without\n"
           "                 --maildir it follows $MAILDIR, else ~/Maildir, and ends at once\n"
           "                 when that is no Maildir or another checker follows it\n"
           "Exit codes: 0 all checked, 1 some could not be checked, 2 bad command line.\n";
}

bool ParseAddinCommandLine(const std::vector<std::string>& args, AddinOptions& options,
                           std::string* error) {
    options = AddinOptions{};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            options.help = true;
        } else if (a == "--maildir") {
            if (i + 1 == args.size() || args[i + 1].empty()) {
                *error = "--maildir needs a folder";
                return false;
            }
            options.maildir = args[++i];
        } else if (a == "--cur") {
            options.cur = true;
        } else if (a == "--watch") {
            options.watch = true;
        } else if (a == "--") {
            options.messages.insert(options.messages.end(), args.begin() + i + 1, args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            *error = "unknown option " + a;
            return false;
        } else {
            options.messages.push_back(a);
        }
    }
    if (options.help) return true;
    if (options.maildir.empty() && options.cur && !options.watch) {
        *error = "--cur needs --maildir";
        return false;
    }
    if (options.maildir.empty() && options.messages.empty() && !options.watch) {
        *error = "nothing to check: give --maildir DIR, --watch or message files";
        return false;
    }
    return true;
}

std::string DefaultMaildir() { return platform::UserFolder("MAILDIR", "Maildir"); }

bool SplitMessagePath(const std::string& path, std::string& maildir, std::string& sub,
                      std::string& name) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return false;
    name = path.substr(slash + 1);
    const std::string folder = path.substr(0, slash);
    const size_t parent = folder.find_last_of('/');
    sub = folder.substr(parent == std::string::npos ? 0 : parent + 1);
    if (sub != "new" && sub != "cur") return false;
    maildir = parent == std::string::npos ? "." : parent == 0 ? "/" : folder.substr(0, parent);
    return true;
}

int RunAddin(const AddinOptions& given, std::ostream& out, std::ostream& err) {
    AddinOptions options = given;
    int lock = -1;
    if (options.watch) {
        if (options.maildir.empty()) {
            options.maildir = DefaultMaildir();
            // A session whose user keeps no Maildir there has nothing to follow; that is
            // no failure to be restarted for.
            std::string error;
            if (options.maildir.empty() || !Maildir::Open(options.maildir, &error)) {
                out << "no Maildir at " << (options.maildir.empty() ? "~/Maildir" : options.maildir)
                    << " (set MAILDIR to another one); nothing to watch" << std::endl;
                return 0;
            }
        }
        // One checker per Maildir: a session may start it both as a unit and from its
        // autostart entries.
        lock = LockMaildir(options.maildir);
        if (lock == kMaildirTaken) {
            out << options.maildir << " is watched by another checker already" << std::endl;
            return 0;
        }
    }
    const struct Unlock {
        int fd;
        ~Unlock() {
            if (fd >= 0) ::close(fd);
        }
    } unlock{lock};
    if (options.watch) {
        // Blocked before any thread starts, so only the watch loop's signalfd takes them.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    }
    Runner runner(out, err);
    if (options.watch) {
        // Whenever the connection is made (the first time too), every message not judged
        // yet is checked: mail that arrived or moved while the service was away included.
        const std::string maildir = options.maildir;
        runner.Context().SetConnectedHandler([&runner, maildir] {
            runner.Connected();
            runner.QueueUnjudged(maildir);
        });
    }
    runner.Start();
    // A single pass with no service to ask ends at once rather than waiting per message.
    if (!options.watch && !runner.Context().WaitForConnection()) {
        err << "the protection service cannot be reached; nothing was checked" << std::endl;
        return 1;
    }

    bool usable = true;
    for (const std::string& path : options.messages) {
        std::string maildir, sub, name;
        if (!SplitMessagePath(path, maildir, sub, name)) {
            err << path << ": not a message in a Maildir's new/ or cur/" << std::endl;
            usable = false;
            continue;
        }
        runner.QueueNamed(maildir, sub == "new" ? Subfolder::New : Subfolder::Cur, name);
    }
    if (!options.maildir.empty()) {
        std::string error;
        if (!Maildir::Open(options.maildir, &error)) {
            err << error << std::endl;
            return 1;
        }
        if (!options.watch) {
            runner.QueueUnjudged(options.maildir, Subfolder::New);
            if (options.cur) runner.QueueUnjudged(options.maildir, Subfolder::Cur);
        }
    }
    if (options.watch) {
        const bool watched = Watch(runner, options.maildir, out, err);
        runner.Stop();
        return watched && usable ? 0 : 1;
    }
    runner.Finish();
    return runner.AllChecked() && usable ? 0 : 1;
}

}  // namespace Velnor::Mail
