// Velnor.OutlookAddin against the real service program, run through the service runner in
// a private VELNOR_ROOT whose signature folder holds a URL set made by the suite's
// generator: a listed sender's message is tagged and moved, every other one stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/messages.h"
#include "platform/testing/private_network.h"
#include "platform/testing/spawn.h"
#include "platform/testing/wait_until.h"
#include "support/mail_files.h"
#include "ui/connector/service_connector.h"
#include "velnor/mail/message_headers.h"
#include "velnor/mail/sender_check.h"

namespace {

namespace fs = std::filesystem;
using mail_test::Names;
using mail_test::ReadFile;
using Clock = std::chrono::steady_clock;
using namespace Velnor::Mail;

const std::string kBin = VELNOR_BIN_DIR;
const std::string kService = kBin + "/Velnor.Windows.Service";
const std::string kAddin = kBin + "/Velnor.OutlookAddin";

// Type 2 records give verdict 3, type 1 records (allow-listed) verdict 2. The product's own
// domains pass web protection's pass list before the engine is asked, listed or not.
constexpr const char* kUrlList = "2 listed-sender.test/\n1 allowed-sender.test/\n2 news.velnor.net/\n";


// Delivers a message the Maildir way: written in tmp/, then renamed into new/.
void Deliver(const fs::path& maildir, const std::string& name, const std::string& bytes) {
    std::ofstream(maildir / "tmp" / name, std::ios::binary) << bytes;
    fs::rename(maildir / "tmp" / name, maildir / "new" / name);
}

bool Eventually(const std::function<bool()>& condition,
                std::chrono::seconds within = std::chrono::seconds(60)) {
    return testing_support::WaitUntil(condition, within, std::chrono::milliseconds(20));
}

// Starts argv under the test's VELNOR_ROOT with its output and errors going to logFile, in
// the network namespace when one is given.
pid_t Spawn(const std::string& root, const std::vector<std::string>& argv,
            const std::string& logFile = "/dev/null",
            const testing_support::PrivateNetwork* network = nullptr) {
    testing_support::SpawnOptions options;
    // The checker keeps its record of judged messages under the test's root.
    options.environment = {{"VELNOR_ROOT", root}, {"XDG_STATE_HOME", root + "/state"}};
    options.unset = {"JOURNAL_STREAM"};
    options.output = logFile;
    options.network = network;
    return testing_support::Spawn(argv, options).Release();
}

int WaitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Message(const std::string& from, const std::string& subject, const std::string& body) {
    return "Return-Path: <x@y>\nFrom: " + from + "\nTo: me@home.test\nSubject: " + subject +
           "\nMessage-ID: <1@x>\n\n" + body;
}

class MailAddinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-plugins-mail-XXXXXX";
        root_ = mkdtemp(pattern);
        ASSERT_TRUE(network_.Made()) << "no network namespace for the service: " << network_.Error();
        ASSERT_EQ(WaitExit(Spawn(root_, {kService, "--install"})), 0);
        const fs::path signatures = fs::path(root_) / "var/lib/VELNOR/Granite/Signatures";
        fs::create_directories(signatures);
        for (const auto& entry : fs::directory_iterator(VELNOR_DEFAULT_SIGNATURES)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() == ".cdb" && name.rfind("uas", 0) != 0)
                fs::copy_file(entry.path(), signatures / name);
        }
        std::ofstream(fs::path(root_) / "urls.txt") << kUrlList;
        ASSERT_EQ(WaitExit(Spawn(root_,
                                 {VELNOR_SIGMAKE_PROGRAM, "--set", "uas", "--out", signatures.string(),
                                  "--version", "1", root_ + "/urls.txt"},
                                 root_ + "/sigmake.log")),
                  0)
            << ReadFile(root_ + "/sigmake.log");
        maildir_ = fs::path(root_) / "Maildir";
        for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(maildir_ / sub);
        setenv("VELNOR_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        StopService();
        fs::remove_all(root_);
    }

    void StartService() {
        const std::string log = root_ + "/service.log";
        fs::remove(log);
        runner_ = Spawn(root_, {kBin + "/velnor-service-runner", kService}, log, &network_);
        ASSERT_TRUE(Eventually(
            [&] {
                // Real-time protection is on once the file filter is ready (under a test
                // root it watches nothing); web protection waits for it.
                return ReadFile(log).find("Service start end") != std::string::npos &&
                       fs::exists(fs::path(root_) / "run/velnor/drivers/vfsflt.ready");
            },
            std::chrono::seconds(120)))
            << "the service or its file filter did not start";
    }
    void StopService() {
        if (runner_ <= 0) return;
        kill(runner_, SIGTERM);
        WaitExit(runner_);
        runner_ = -1;
        // The service stopped its daemons: nothing of it is left in the namespace.
        EXPECT_EQ(network_.EndLeftovers(), "") << "left running after the service stopped";
        network_.KillAll();
    }

    // Request 92 asked directly: the verdict the service gives, or -1 for the empty reply.
    int32_t AskVerdict(ServiceConnector& connector, const std::u16string& address) {
        ServiceScanEmailSenderRequest request;
        request.SenderAddress = address;
        auto task = connector.SendRequest(
            ServiceRequest::Make<ServiceRequestKind::ScanEmailSender>(request));
        EXPECT_EQ(Kestrin::Concurrency::WaitHandle::WaitAny({task.Handle()->CompletionEvent()},
                                                           std::chrono::seconds(30)),
                  0);
        const SerializedObject& reply = task.Handle()->Result();
        if (reply.Empty()) return -1;
        BinaryReader reader(reply);
        ServiceResponse response;
        response.Deserialize(reader);
        return response.ArgumentAs<ServiceScanEmailSenderResponse>()->Verdict;
    }
    void Send(ServiceConnector& connector, ServiceRequestKind kind) {
        auto task = connector.SendRequest(ServiceRequest::MakeSimple(kind));
        ASSERT_EQ(Kestrin::Concurrency::WaitHandle::WaitAny({task.Handle()->CompletionEvent()},
                                                           std::chrono::seconds(30)),
                  0);
    }

    int RunAddin(std::vector<std::string> args) {
        args.insert(args.begin(), kAddin);
        return WaitExit(Spawn(root_, args, root_ + "/addin.log"));
    }

    testing_support::PrivateNetwork network_;
    std::string root_;
    fs::path maildir_;
    pid_t runner_ = -1;
};

TEST_F(MailAddinTest, ListedSenderIsTaggedAndMovedOthersStay) {
    StartService();
    {
        ServiceConnector connector;
        connector.Start();
        ASSERT_TRUE(Eventually([&] { return connector.IsConnected(); }));
        // What the service says of each sender, so the cases below mean what they claim.
        EXPECT_EQ(AskVerdict(connector, u"Boss@Listed-Sender.test"), 3);
        EXPECT_EQ(AskVerdict(connector, u"friend@allowed-sender.test"), 2);
        EXPECT_EQ(AskVerdict(connector, u"friend@clean.test"), 1);
        EXPECT_EQ(AskVerdict(connector, u"s:x"), 0);
        EXPECT_EQ(AskVerdict(connector, u"team@news.velnor.net"), 0);
    }

    const std::string body = "Line one\r\n\r\nSubject: not a header\n\x01\xff binary\n";
    const std::string listed =
        Message("\"Boss\" <Boss@Listed-Sender.test>", "Invoice\n\t=?UTF-8?Q?due?=", body);
    struct Case {
        std::string name, bytes;
    } stay[] = {
        {"2.M2P1.host", Message("friend@clean.test", "Hello", "hi\n")},
        {"3.M3P1.host", Message("<friend@allowed-sender.test>", "Allowed", "hi\n")},
        {"4.M4P1.host", Message("<s:x>", "Unparsable sender", "hi\n")},
        {"5.M5P1.host", "Subject: no sender\n\nhi\n"},
    };
    Deliver(maildir_, "1.M1P1.host", listed);
    for (const Case& c : stay) Deliver(maildir_, c.name, c.bytes);
    // A message of cur/ is checked only when asked.
    std::ofstream(maildir_ / "cur" / "6.M6P1.host:2,S", std::ios::binary) << listed;

    // Mail protection off: the service gives no verdict and nothing moves.
    {
        ServiceConnector connector;
        connector.Start();
        ASSERT_TRUE(Eventually([&] { return connector.IsConnected(); }));
        Send(connector, ServiceRequestKind::DisableProtectionSwitch3);
        EXPECT_EQ(AskVerdict(connector, u"Boss@Listed-Sender.test"), -1);
        EXPECT_EQ(RunAddin({"--maildir", maildir_.string()}), 0) << ReadFile(root_ + "/addin.log");
        EXPECT_FALSE(fs::exists(maildir_ / ".INFECTED"));
        EXPECT_EQ(Names(maildir_ / "new").size(), 5u);
        Send(connector, ServiceRequestKind::EnableProtectionSwitch3);
        EXPECT_EQ(AskVerdict(connector, u"Boss@Listed-Sender.test"), 3);
    }

    ASSERT_EQ(RunAddin({"--maildir", maildir_.string()}), 0) << ReadFile(root_ + "/addin.log");
    ASSERT_EQ(Names(maildir_ / ".INFECTED/new"), std::vector<std::string>{"1.M1P1.host"});
    EXPECT_TRUE(Names(maildir_ / ".INFECTED/tmp").empty());
    const std::string moved = ReadFile(maildir_ / ".INFECTED/new/1.M1P1.host");
    const std::string tag = std::string(GetVerdictTag(3));
    EXPECT_NE(moved.find("\nSubject: Invoice\t=?UTF-8?Q?due?= " + EncodeWords(tag) + "\n"),
              std::string::npos)
        << moved;
    EXPECT_EQ(moved.substr(moved.find("\n\n") + 2), body);
    EXPECT_EQ(moved.substr(0, moved.find("Subject:")), listed.substr(0, listed.find("Subject:")));
    for (const Case& c : stay) EXPECT_EQ(ReadFile(maildir_ / "new" / c.name), c.bytes) << c.name;
    EXPECT_EQ(Names(maildir_ / "new").size(), 4u);
    EXPECT_EQ(Names(maildir_ / "cur").size(), 1u);

    // With --cur the message of cur/ goes to .INFECTED/cur under its own name.
    ASSERT_EQ(RunAddin({"--maildir", maildir_.string(), "--cur"}), 0);
    EXPECT_EQ(Names(maildir_ / ".INFECTED/cur"), std::vector<std::string>{"6.M6P1.host:2,S"});
    EXPECT_TRUE(Names(maildir_ / "cur").empty());
    // The plug-in's own folder is never checked again: its messages keep one tag.
    ASSERT_EQ(RunAddin({(maildir_ / ".INFECTED/new/1.M1P1.host").string()}), 0);
    EXPECT_EQ(ReadFile(maildir_ / ".INFECTED/new/1.M1P1.host"), moved);

    // No service: the run ends, says so, and nothing moves.
    StopService();
    Deliver(maildir_, "7.M7P1.host", listed);
    const auto started = Clock::now();
    EXPECT_EQ(RunAddin({"--maildir", maildir_.string()}), 1);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(ReadFile(maildir_ / "new/7.M7P1.host"), listed);
    EXPECT_EQ(Names(maildir_ / ".INFECTED/new").size(), 1u);
}

// How often the log names each message in a judgement line ("clean: PATH", "tagged and
// moved: PATH -> ..."), by the message's unique name.
std::map<std::string, int> Judgements(const std::string& log) {
    std::map<std::string, int> count;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::string path;
        if (line.rfind("clean: ", 0) == 0) path = line.substr(7);
        if (line.rfind("tagged and moved: ", 0) == 0)
            path = line.substr(18, line.find(" -> ") - 18);
        if (path.empty()) continue;
        const std::string name = path.substr(path.find_last_of('/') + 1);
        ++count[name.substr(0, name.find(':'))];
    }
    return count;
}

// The watching checker judges every message of new/ and cur/ once: those there when it
// starts (delivered while the service was stopped, moved to cur/ by the mail client before
// any check), those delivered while it runs, and those that arrive or move while the service
// is away, once it is back. A second checker on the same Maildir judges nothing again.
TEST_F(MailAddinTest, WatchJudgesEveryMessageOnceAcrossServiceRestarts) {
    const std::string listed = Message("boss@listed-sender.test", "Watch", "body\n");
    const std::string clean = Message("friend@clean.test", "Hi", "hi\n");
    const std::string tagged =
        "Subject: Watch " + EncodeWords(std::string(GetVerdictTag(3))) + "\n";
    // The mail client reads a new message: it moves to cur/ with its flags.
    auto read = [&](const std::string& name) {
        fs::rename(maildir_ / "new" / name, maildir_ / "cur" / (name + ":2,S"));
    };
    Deliver(maildir_, "1.M1P2.host", listed);
    Deliver(maildir_, "2.M2P2.host", listed);
    read("2.M2P2.host");
    Deliver(maildir_, "3.M3P2.host", clean);
    read("3.M3P2.host");
    StartService();
    const std::string log = root_ + "/watch.log";
    pid_t addin = Spawn(root_, {kAddin, "--maildir", maildir_.string(), "--watch"}, log);
    ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("watching") != std::string::npos; }))
        << ReadFile(log);
    EXPECT_TRUE(Eventually([&] {
        return fs::exists(maildir_ / ".INFECTED/new/1.M1P2.host") &&
               fs::exists(maildir_ / ".INFECTED/cur/2.M2P2.host:2,S") &&
               Judgements(ReadFile(log)).count("3.M3P2.host") == 1;
    })) << ReadFile(log);

    Deliver(maildir_, "4.M4P2.host", listed);
    Deliver(maildir_, "5.M5P2.host", clean);
    // The copy is in place before the original goes.
    EXPECT_TRUE(Eventually([&] {
        return fs::exists(maildir_ / ".INFECTED/new/4.M4P2.host") &&
               !fs::exists(maildir_ / "new/4.M4P2.host") &&
               Judgements(ReadFile(log)).count("5.M5P2.host") == 1;
    })) << ReadFile(log);

    // The service goes away: mail that arrives and moves meanwhile is judged once the
    // connection is made anew (the checker reconnects on its own), also while the service
    // is still loading its engine (no verdict yet: asked again).
    StopService();
    Deliver(maildir_, "6.M6P2.host", listed);
    read("6.M6P2.host");
    Deliver(maildir_, "7.M7P2.host", listed);
    Deliver(maildir_, "8.M8P2.host", clean);
    read("5.M5P2.host");  // judged before: moving it changes nothing
    StartService();
    EXPECT_TRUE(Eventually([&] {
        return fs::exists(maildir_ / ".INFECTED/cur/6.M6P2.host:2,S") &&
               fs::exists(maildir_ / ".INFECTED/new/7.M7P2.host") &&
               Judgements(ReadFile(log)).count("8.M8P2.host") == 1;
    })) << ReadFile(log);
    kill(addin, SIGTERM);
    EXPECT_EQ(WaitExit(addin), 0) << ReadFile(log);

    // A second checker finds everything judged.
    const std::string again = root_ + "/again.log";
    addin = Spawn(root_, {kAddin, "--maildir", maildir_.string(), "--watch"}, again);
    ASSERT_TRUE(Eventually([&] { return ReadFile(again).find("watching") != std::string::npos; }));
    // A message delivered now is judged after everything the start found, so once it is,
    // nothing older is left to be judged again.
    Deliver(maildir_, "9.M9P2.host", clean);
    EXPECT_TRUE(Eventually([&] { return Judgements(ReadFile(again)).count("9.M9P2.host") == 1; }))
        << ReadFile(again);
    kill(addin, SIGTERM);
    EXPECT_EQ(WaitExit(addin), 0) << ReadFile(again);

    std::map<std::string, int> all = Judgements(ReadFile(log) + ReadFile(again));
    EXPECT_EQ(all, (std::map<std::string, int>{{"1.M1P2.host", 1},
                                               {"2.M2P2.host", 1},
                                               {"3.M3P2.host", 1},
                                               {"4.M4P2.host", 1},
                                               {"5.M5P2.host", 1},
                                               {"6.M6P2.host", 1},
                                               {"7.M7P2.host", 1},
                                               {"8.M8P2.host", 1},
                                               {"9.M9P2.host", 1}}))
        << ReadFile(log) << ReadFile(again);
    // Every flagged message carries one tag, and nothing is left behind in the mail folders.
    for (const fs::path& moved :
         {maildir_ / ".INFECTED/new/1.M1P2.host", maildir_ / ".INFECTED/cur/2.M2P2.host:2,S",
          maildir_ / ".INFECTED/new/4.M4P2.host", maildir_ / ".INFECTED/cur/6.M6P2.host:2,S",
          maildir_ / ".INFECTED/new/7.M7P2.host"}) {
        const std::string bytes = ReadFile(moved);
        EXPECT_NE(bytes.find(tagged), std::string::npos) << moved << "\n" << bytes;
    }
    EXPECT_EQ(Names(maildir_ / "new"), (std::vector<std::string>{"8.M8P2.host", "9.M9P2.host"}));
    EXPECT_EQ(Names(maildir_ / "cur"),
              (std::vector<std::string>{"3.M3P2.host:2,S", "5.M5P2.host:2,S"}));
}

}  // namespace
