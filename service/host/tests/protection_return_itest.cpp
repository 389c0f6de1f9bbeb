// Protection comes back by itself: the installed service, run through the runner in a
// network namespace of its own, with the file filter watching a memory file system of the
// test's own (private mount namespace) that holds the standard test file, and the bundled
// signature set, whose URL list blocks a test name. Each filter daemon is killed, and the
// file filter stopped by a SIGTERM that its supervisor did not send: it is started again,
// the service connects to it again, and until then the clients are told that the
// protection it carries is off.
#include <set>

#include "support/blocked_name.h"
#include "support/watched_tmpfs.h"

namespace {

using namespace service_session;

constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// How long a killed daemon may take to be back at work.
constexpr auto kBackWithin = std::chrono::seconds(5);

using blocked_name::kBlockedName;

class ProtectionReturnTest : public watched_tmpfs::WatchedTmpfsTest {
  protected:
    void BeforeServiceStart() override {
        WatchedTmpfsTest::BeforeServiceStart();
        testFile_ = tmpfs_.Write("test-file.txt", std::string(kTestFile));
    }

    pid_t DaemonPid(const std::string& name) const {
        pid_t pid = 0;
        std::ifstream(root_ + "/run/velnor/drivers/" + name + ".ready") >> pid;
        return pid;
    }
    std::string AskDns(const std::string& name) { return blocked_name::AskDns(network_, name); }
    bool Refused() { return fsfilter_testing::OpenInChild(testFile_) == EPERM; }
    bool Answered() { return !AskDns(kBlockedName).empty(); }
    std::shared_ptr<ServiceSystemInfoResponse> Info(Client& client) {
        return client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
    }

    std::string testFile_;
};

TEST_F(ProtectionReturnTest, AKilledFilterIsBackWithinSecondsAndReportedOffMeanwhile) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Synchronize());
    // A detected file stays where it is, to be refused again and again.
    LeaveDetectedFiles(client);
    ASSERT_TRUE(ProtectionsReportedOn(client)) << ServiceLog();
    ASSERT_TRUE(Eventually([&] { return Refused(); }, std::chrono::seconds(30))) << ServiceLog();
    ASSERT_TRUE(Eventually([&] { return Answered(); }, std::chrono::seconds(30))) << ServiceLog();
    EXPECT_TRUE(AskDns("allowed.test.velnor.invalid").empty()) << "only a blocked name is answered";
    // The network filter runs in the service's namespace, never in the machine's.
    const std::vector<pid_t> inside = network_.Processes();
    EXPECT_NE(std::find(inside.begin(), inside.end(), DaemonPid("vnetflt")), inside.end());

    struct Case {
        const char* daemon;
        int signal;  // SIGTERM: a stop that this test, not the daemon's supervisor, sends
        std::set<EK> off, on;  // the events that tell the clients it is off, and on
        bool ServiceSystemInfoResponse::*reported;
        std::function<bool()> works;
    };
    const Case fileFilter{"vfsflt",
                          SIGKILL,
                          {EK::AllProtectionDisabled},
                          {EK::AllProtectionEnabled},
                          &ServiceSystemInfoResponse::ComputerProtection,
                          [&] { return Refused(); }};
    Case stoppedFileFilter = fileFilter;
    stoppedFileFilter.signal = SIGTERM;
    for (const Case& c : {fileFilter,
                          Case{"vnetflt",
                               SIGKILL,
                               {EK::WebProtectionDisabled, EK::AllProtectionDisabled},
                               {EK::WebProtectionEnabled, EK::AllProtectionEnabled},
                               &ServiceSystemInfoResponse::WebProtection,
                               [&] { return Answered(); }},
                          stoppedFileFilter}) {
        SCOPED_TRACE(std::string(c.daemon) + " " + sigabbrev_np(c.signal));
        const pid_t killed = DaemonPid(c.daemon);
        ASSERT_GT(killed, 0);
        const auto count = [&](const std::string& text) {
            const std::string log = ServiceLog();
            size_t n = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
            return n;
        };
        const size_t startsBefore = count(std::string(c.daemon) + " is started again");
        // The file filter's second end in a row waits a pause twice as long.
        const auto within =
            kBackWithin + std::chrono::seconds(c.signal == SIGTERM ? 1 : 0);
        const auto start = std::chrono::steady_clock::now();
        const auto left = [&] {
            return std::max(std::chrono::milliseconds(0),
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                start + within - std::chrono::steady_clock::now()));
        };
        ASSERT_EQ(::kill(killed, c.signal), 0);

        // The clients hear at once that it is off, and from then on the service says so
        // when asked: the state it answers from is the one the event was made of.
        client.EventsUntil([&](const ServiceEvent& e) { return c.off.contains(e.Kind); });
        const auto told = std::chrono::steady_clock::now();
        auto offInfo = Info(client);
        ASSERT_TRUE(offInfo);
        EXPECT_FALSE((*offInfo).*c.reported) << ServiceLog();

        // Back at work: a new daemon, the service connected to it, judging as before.
        EXPECT_TRUE(Eventually(
            [&] {
                auto info = Info(client);
                return info && info->ComputerProtection && info->WebProtection;
            },
            left()))
            << ServiceLog();
        EXPECT_TRUE(Eventually(c.works, left())) << ServiceLog();
        const auto back = std::chrono::steady_clock::now();
        client.EventsUntil([&](const ServiceEvent& e) { return c.on.contains(e.Kind); });
        const auto toldBack = std::chrono::steady_clock::now();
        EXPECT_NE(DaemonPid(c.daemon), killed);
        EXPECT_EQ(count(std::string(c.daemon) + " is started again"), startsBefore + 1);
        const auto ms = [&](auto at) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
        };
        std::cout << c.daemon << " ended by " << sigabbrev_np(c.signal)
                  << ": clients told off after " << ms(told)
                  << " ms, at work again after " << ms(back) << " ms, clients told on after "
                  << ms(toldBack) << " ms\n";
    }
    // Nothing of the killed filter's stays behind: one set of chains, the new daemon's.
    EXPECT_EQ(ServiceLog().find("could not be taken away"), std::string::npos) << ServiceLog();
}

// What a killed network filter leaves, its chains, is taken away by the daemon program
// itself, in the namespace it runs in; the chains of a queue that is still read (here the
// running daemon's, whose queue the service judges) stay.
TEST_F(ProtectionReturnTest, TheNetworkFilterTakesAwayTheChainsAKilledOneLeft) {
    testing_support::SpawnOptions inside;
    inside.network = &network_;
    const auto run = [&](std::vector<std::string> argv, const std::string& input = "") {
        return testing_support::RunToEnd(argv, inside, input).status;
    };
    // The lines of the mangle table that name a chain of the daemon's.
    const auto saved = [&] {
        std::istringstream table(testing_support::RunToEnd({"iptables-save", "-t", "mangle"}, inside).output);
        std::string lines;
        for (std::string line; std::getline(table, line);)
            if (line.find("VNETFLT-") != std::string::npos) lines += line + "\n";
        return lines;
    };
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(ProtectionsReportedOn(client)) << ServiceLog();
    const std::string running = saved();
    ASSERT_NE(running.find("-j NFQUEUE"), std::string::npos) << running;
    // The running daemon's chains, and those of a daemon that was killed.
    ASSERT_EQ(run({"iptables-restore", "--noflush"},
                  "*mangle\n:VNETFLT-7-OUT - [0:0]\n-A VNETFLT-7-OUT -j RETURN\n"
                  "-I OUTPUT 1 -j VNETFLT-7-OUT\nCOMMIT\n"),
              0);
    ASSERT_NE(saved().find("VNETFLT-7-OUT"), std::string::npos);
    EXPECT_EQ(run({kBin + "/vnetflt", "--remove-chains"}), 0);
    EXPECT_EQ(saved(), running);
}

}  // namespace
