#include "velnor/mail/mail_addin.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "kestrin/concurrency/task_queue.h"
#include "velnor/mail/sender_check.h"

namespace Velnor::Mail {
namespace {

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

    void Start() {
        queue_.Start();
        connector_.Start();
    }
    void Queue(const std::string& maildir, Subfolder sub, const std::string& name) {
        queue_.Push(MailItemScanTask{maildir, sub, name});
    }
    // Every message of the subfolder, in the order the folder lists them.
    void QueueFolder(const std::string& maildir, Subfolder sub) {
        std::string error;
        std::unique_ptr<Maildir> box = Maildir::Open(maildir, &error);
        if (!box) {
            Report(false, error);
            return;
        }
        for (const std::string& name : box->List(sub)) Queue(maildir, sub, name);
    }
    // Waits until every queued check has run.
    void Finish() { queue_.Stop(); }
    void Stop() {
        context_.Stop();
        queue_.Stop();
    }
    bool AllChecked() const { return !failed_.load(); }

  private:
    void Check(const MailItemScanTask& task) {
        const std::string path = task.maildir + "/" + SubfolderName(task.sub) + "/" + task.name;
        std::string error;
        std::unique_ptr<Maildir> box = Maildir::Open(task.maildir, &error);
        if (!box) {
            Report(false, error);
            return;
        }
        const CheckOutcome outcome = ScanMailItem(*box, task.sub, task.name, context_);
        switch (outcome.result) {
            case CheckResult::Moved:
                Report(true, "tagged and moved: " + path + " -> " + outcome.detail);
                break;
            case CheckResult::NoAnswer:
                Report(false, path + ": " + outcome.detail + "; left as it is");
                break;
            case CheckResult::Failed:
                Report(false, path + ": " + outcome.detail + "; left as it is");
                break;
            default:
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
    ServiceConnector connector_;
    OutlookAddinContext context_;
    Kestrin::Concurrency::SerialTaskQueue<MailItemScanTask> queue_;
};

// Follows DIR/new until SIGINT or SIGTERM; false when the folder cannot be watched.
bool Watch(Runner& runner, const std::string& maildir, std::ostream& out, std::ostream& err) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
    const int notify = ::inotify_init1(IN_CLOEXEC);
    const std::string folder = maildir + "/new";
    const bool watching =
        signals >= 0 && notify >= 0 &&
        ::inotify_add_watch(notify, folder.c_str(),
                            IN_MOVED_TO | IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_DELETE_SELF | IN_MOVE_SELF) >= 0;
    if (!watching) {
        err << "cannot watch " << folder << std::endl;
    } else {
        out << "watching " << folder << std::endl;
    }
    alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
    bool gone = false;
    while (watching && !gone) {
        pollfd fds[2] = {{notify, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            gone = true;
            break;
        }
        if (fds[1].revents != 0) break;
        const ssize_t n = ::read(notify, buffer, sizeof buffer);
        if (n <= 0) continue;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                runner.QueueFolder(maildir, Subfolder::New);
            } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                err << folder << " is gone" << std::endl;
                gone = true;
            } else if (event->len > 0 && !(event->mask & IN_ISDIR) && event->name[0] != '.') {
                runner.Queue(maildir, Subfolder::New, event->name);
            }
        }
    }
    if (notify >= 0) ::close(notify);
    if (signals >= 0) ::close(signals);
    return watching && !gone;
}

}  // namespace

void PrintAddinUsage(std::ostream& out) {
    out << "Usage: Velnor.OutlookAddin --maildir DIR [--cur] [--watch]\n"
           "       Velnor.OutlookAddin MESSAGE...\n"
           "Asks the protection service about the sender of each message; a flagged message\n"
           "gets a warning after its subject and moves to the Maildir's .INFECTED folder.\n"
           "  --maildir DIR  check the messages in DIR/new\n"
           "  --cur          also check the messages in DIR/cur\n"
           "  --watch        then follow DIR/new until interrupted\n"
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
    if (options.maildir.empty() && (options.cur || options.watch)) {
        *error = "--cur and --watch need --maildir";
        return false;
    }
    if (options.maildir.empty() && options.messages.empty()) {
        *error = "nothing to check: give --maildir DIR or message files";
        return false;
    }
    return true;
}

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

int RunAddin(const AddinOptions& options, std::ostream& out, std::ostream& err) {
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
        // new/ is checked whenever the connection is made, so messages that arrived while
        // the service was away are not left unchecked.
        const std::string maildir = options.maildir;
        runner.Context().SetConnectedHandler(
            [&runner, maildir] { runner.QueueFolder(maildir, Subfolder::New); });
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
        runner.Queue(maildir, sub == "new" ? Subfolder::New : Subfolder::Cur, name);
    }
    if (!options.maildir.empty()) {
        std::string error;
        if (!Maildir::Open(options.maildir, &error)) {
            err << error << std::endl;
            return 1;
        }
        if (!options.watch) runner.QueueFolder(options.maildir, Subfolder::New);
        if (options.cur) runner.QueueFolder(options.maildir, Subfolder::Cur);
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
