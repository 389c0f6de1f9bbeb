// The service program as a new user meets it: installed into an empty VELNOR_ROOT, run in
// service mode through the runner, asked by the test client, removed again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/testing/query_text.h"
#include "platform/testing/private_network.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"
#include "velnor/database/init_database.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = VELNOR_BIN_DIR;
const std::string kProgram = kBin + "/Velnor.Windows.Service";
// The driver daemons built beside the service.
constexpr const char* kDaemons[] = {"vnetflt", "vfsflt", "vprocguard"};

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs argv with VELNOR_ROOT=root, `input` on standard input, as `uid` when not -1.
Outcome RunAs(const std::string& root, const std::vector<std::string>& argv, const std::string& input = "",
              uid_t uid = static_cast<uid_t>(-1)) {
    testing_support::SpawnOptions options;
    options.environment = {{"VELNOR_ROOT", root}};
    options.unset = {"JOURNAL_STREAM"};
    if (uid != static_cast<uid_t>(-1)) options.uid = uid, options.gid = uid;
    testing_support::RunResult result = testing_support::RunToEnd(argv, options, input);
    return {result.status, std::move(result.output)};
}

using service_session::QueryText;

int Mode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
    return testing_support::WaitUntil(condition, limit, std::chrono::milliseconds(50));
}

class ServiceProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-host-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::chmod(root_.c_str(), 0755);  // other users must reach the program's files
    }
    void TearDown() override {
        // Nothing the service started outlives the test.
        EXPECT_EQ(network_.EndLeftovers(), "") << "left running after the service stopped";
        fs::remove_all(root_);
    }

    Outcome Program(std::vector<std::string> args, const std::string& input = "",
                    uid_t uid = static_cast<uid_t>(-1)) {
        args.insert(args.begin(), kProgram);
        return RunAs(root_, args, input, uid);
    }
    fs::path Data() const { return fs::path(root_) / "var/lib/VELNOR/Granite"; }
    std::string Database() const { return (Data() / "Velnor.db").string(); }
    // Until the test client shows the line, at most 30 s.
    bool Reports(const std::string& line) {
        return Eventually(
            [&] {
                return RunAs(root_, {kBin + "/velnor-service-client", "--wait", "30"}).out.find(line) !=
                       std::string::npos;
            },
            std::chrono::seconds(30));
    }
#ifdef VELNOR_DEFAULT_SIGNATURES
    void PlaceBundledSignatures() {
        const fs::path signatures = Data() / "Signatures";
        fs::create_directories(signatures);
        for (const auto& entry : fs::directory_iterator(VELNOR_DEFAULT_SIGNATURES)) {
            if (entry.path().extension() == ".cdb")
                fs::copy_file(entry.path(), signatures / entry.path().filename());
        }
    }
#endif
    std::string Setting(const std::string& key) const {
        return QueryText(Database(), "SELECT Value FROM GlobalSettings WHERE Key='" + key + "'");
    }
    fs::path Unit(const std::string& name = "VelnorService") const {
        return fs::path(root_) / "etc/systemd/system" / (name + ".service");
    }

    std::string root_;
    // The network namespace the service and its daemons run in.
    testing_support::PrivateNetwork network_;
};

// A database another user planted before the installation is refused, and the
// installation does not call itself done.
TEST_F(ServiceProgramTest, InstallOverAPlantedDatabaseSaysItIsNotInstalled) {
    fs::create_directories(Data());
    std::ofstream(Database()) << "";
    ASSERT_EQ(::chown(Database().c_str(), 65534, 65534), 0);
    Outcome install = Program({"--install"});
    EXPECT_NE(install.status, 0) << install.out;
    EXPECT_NE(install.out.find("refusing to open"), std::string::npos) << install.out;
    EXPECT_EQ(install.out.find("is installed."), std::string::npos) << install.out;
    EXPECT_NE(install.out.find("VelnorService is not installed."), std::string::npos) << install.out;
}

TEST_F(ServiceProgramTest, InstallPreparesTheMachineOnceAndUninstallUndoesIt) {
    Outcome install = Program({"--install"});
    ASSERT_EQ(install.status, 0) << install.out;
    EXPECT_NE(install.out.find("VelnorService is installed."), std::string::npos);
    EXPECT_EQ(Mode(Data()), 0700);
    for (const char* folder : {"Quarantine", "Cache", "Updates", "Temp"}) {
        EXPECT_EQ(Mode(Data() / folder), 0700) << folder;
    }
    for (const char* file : {"Velnor.db", "Blacklist.db", "Cache.db"}) {
        EXPECT_EQ(Mode(Data() / file), 0600) << file;
    }
    EXPECT_EQ(QueryText(Database(), "SELECT Version FROM Settings"),
              std::to_string(Velnor::Database::kSchemaVersion));
    EXPECT_EQ(Setting("updateChannel"), "3");
    // The built-in secrets are settings holding digests, never the words themselves.
    EXPECT_EQ(Setting("pass").rfind("pbkdf2-sha256$", 0), 0u);
    EXPECT_EQ(Setting("uninstallMarker").rfind("pbkdf2-sha256$", 0), 0u);
    ASSERT_TRUE(fs::exists(Unit()));
    EXPECT_EQ(Mode(Unit()), 0644);
    // A unit per driver daemon beside the service, stopped before the service and not
    // restarted when its kernel facility is missing.
    for (const char* daemon : kDaemons) {
        ASSERT_TRUE(fs::exists(Unit(daemon))) << daemon;
        EXPECT_EQ(Mode(Unit(daemon)), 0644) << daemon;
        std::ifstream in(Unit(daemon));
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("VelnorService.service\n"), std::string::npos) << text.str();
        EXPECT_NE(text.str().find("ExecStart=" + kBin + "/" + daemon + "\n"), std::string::npos)
            << text.str();
        EXPECT_NE(text.str().find("RestartPreventExitStatus=3\n"), std::string::npos) << text.str();
    }
    if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
        std::vector<std::string> verify{"/usr/bin/systemd-analyze", "verify", Unit().string()};
        for (const char* daemon : kDaemons) verify.push_back(Unit(daemon).string());
        Outcome verified = RunAs(root_, verify);
        EXPECT_EQ(verified.status, 0) << verified.out;
    }

    // Installed again: it succeeds, and what is in place stays (the units, the password).
    std::string pass = Setting("pass");
    std::ifstream unitBefore(Unit());
    std::stringstream unitText;
    unitText << unitBefore.rdbuf();
    ::chmod(Unit().c_str(), 0600);  // left as it is, not written again
    Outcome again = Program({"--install"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("VelnorService is installed."), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("failed"), std::string::npos) << again.out;
    EXPECT_EQ(Mode(Unit()), 0600);
    ::chmod(Unit().c_str(), 0644);
    std::ifstream unitAfter(Unit());
    std::stringstream unitTextAfter;
    unitTextAfter << unitAfter.rdbuf();
    EXPECT_EQ(unitTextAfter.str(), unitText.str());
    EXPECT_EQ(Setting("updateChannel"), "3");
    EXPECT_EQ(Setting("pass"), pass);

    // Only root removes it, and only with the marker word.
    Outcome stranger = Program({"--uninstall", "RemoveViaSetupTools"}, "", 65534);
    EXPECT_NE(stranger.status, 0);
    EXPECT_NE(stranger.out.find("needs root"), std::string::npos) << stranger.out;
    EXPECT_NE(Program({"--uninstall", "RemoveViaSetup"}).status, 0);
    EXPECT_TRUE(fs::exists(Unit()));

    ASSERT_EQ(Program({"--uninstall", "-"}, "RemoveViaSetupTools\n").status, 0);
    EXPECT_FALSE(fs::exists(Unit()));
    for (const char* daemon : kDaemons) EXPECT_FALSE(fs::exists(Unit(daemon))) << daemon;
    EXPECT_FALSE(fs::exists(fs::path(root_) / "etc/VELNOR/registry/HKLM/Software/VELNOR"));
    EXPECT_EQ(Mode(Data()), 0700);  // removal loosens nothing
    EXPECT_NE(Program({"--uninstall", "RemoveViaSetupTools"}).status, 0);  // nothing left
}

TEST_F(ServiceProgramTest, InstallOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::vector<std::pair<std::string, std::string>> settings;
    };
    std::string secretFile = root_ + "/secret";
    std::ofstream(secretFile) << "from-file\n";
    ::chmod(secretFile.c_str(), 0600);
    std::string openFile = root_ + "/open-secret";
    std::ofstream(openFile) << "readable\n";
    ::chmod(openFile.c_str(), 0644);
    const Case cases[] = {
        {{"--install", "--beta"}, "", 0, {{"updateChannel", "2"}}},
        {{"--install", "--alpha"}, "", 0, {{"updateChannel", "1"}}},
        {{"--install", "--beta", "x"}, "", 0, {{"updateChannel", "3"}}},
        {{"--install", "--silentInstall", "TRUE", "--scanLogEnable", "true"},
         "",
         0,
         {{"isSilentInstall", "false"}, {"realTimeScanLogActive", "true"}}},
        {{"--install", "--installLocation", "/opt/VELNOR/Granite", "--silentInstall"},
         "",
         0,
         {{"installLocation", "/opt/VELNOR/Granite"}, {"isSilentInstall", ""}}},
        {{"--install", "--host", "h.example", "--secret", "-"}, "s3cret\n", 0, {}},
        {{"--install", "--host", "h.example", "--secret", secretFile}, "", 0, {}},
        {{"--install", "--host", "h.example", "--secret", "s3cret"}, "", 1, {}},
        {{"--install", "--host", "h.example", "--secret", openFile}, "", 1, {}},
    };
    for (const Case& c : cases) {
        Outcome outcome = Program(c.args, c.input);
        EXPECT_EQ(outcome.status, c.status) << c.args.back() << "\n" << outcome.out;
        for (const auto& [key, value] : c.settings) EXPECT_EQ(Setting(key), value) << key;
        std::string host = QueryText(Database(), "SELECT RemoteHostAddresses FROM Settings");
        if (c.args.size() > 1 && c.args[1] == "--host" && c.status == 0) {
            EXPECT_EQ(host, R"({"remoteHostAddresses":[{"address":"h.example"}]})");
        } else {
            EXPECT_EQ(host, "") << c.args.back() << "\n" << outcome.out;
        }
        fs::remove_all(fs::path(root_) / "var");
        fs::remove_all(fs::path(root_) / "etc");
    }
}

TEST_F(ServiceProgramTest, ServiceModeNeedsAServiceManager) {
    Outcome outcome = Program({});
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.out.find("Service failed to run with error code: 1063"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(Program({"--unknown"}).status, 2);
}

struct Session {
    Outcome client;
    std::string log;
    bool stoppedCleanly = false;
};

std::string DriverFile(const std::string& root, const std::string& name) {
    return root + "/run/velnor/drivers/" + name;
}

// Starts the installed service through the runner, in the test's network namespace (its
// network filter works there), with its output in root/service.log. Waits until start-up
// has ended and each driver daemon is ready or has said it is not available.
pid_t StartService(const std::string& root, const testing_support::PrivateNetwork& network) {
    EXPECT_TRUE(network.Made()) << network.Error();
    std::string log = root + "/service.log";
    testing_support::SpawnOptions options;
    options.environment = {{"VELNOR_ROOT", root}};
    options.unset = {"JOURNAL_STREAM"};
    options.output = log;
    options.truncateOutput = true;
    options.network = &network;
    const pid_t runner = testing_support::Spawn({kBin + "/velnor-service-runner", kProgram}, options).Release();
    // The pipes answer before the engine has loaded: ask once the start-up has ended, so
    // the answer and the log are those of a started service however slow the machine.
    EXPECT_TRUE(Eventually(
        [&] {
            std::string text = testing_support::ReadWholeFile(log);
            if (text.find("Service start end") == std::string::npos) return false;
            for (const char* daemon : kDaemons) {
                if (!fs::exists(DriverFile(root, std::string(daemon) + ".ready")) &&
                    text.find(std::string(daemon) + " is not available") == std::string::npos)
                    return false;
            }
            return true;
        },
        std::chrono::seconds(120)))
        << testing_support::ReadWholeFile(log);
    return runner;
}

// Stops the service as a manager does (the runner stops its daemons first, the process
// guard among them); true when it ended cleanly.
bool StopService(pid_t runner) {
    kill(runner, SIGTERM);
    int status = 0;
    waitpid(runner, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the installed service through the runner, asks it with the client, stops it.
Session Serve(const std::string& root, const testing_support::PrivateNetwork& network) {
    pid_t runner = StartService(root, network);
    Session session;
    session.client = RunAs(root, {kBin + "/velnor-service-client", "--wait", "30"});
    session.stoppedCleanly = StopService(runner);
    session.log = testing_support::ReadWholeFile(root + "/service.log");
    return session;
}

// Copies the identity's fixture DMI table and a machine identity into the root.
void PlaceMachineFacts(const std::string& root) {
    fs::create_directories(fs::path(root) / "sys/firmware/dmi/tables");
    fs::copy_file(VELNOR_SOURCE_DIR "/platform/identity/tests/data/dmi-table.bin",
                  fs::path(root) / "sys/firmware/dmi/tables/DMI");
    fs::create_directories(fs::path(root) / "etc");
    std::ofstream(fs::path(root) / "etc/machine-id") << "0123456789abcdef0123456789abcdef\n";
}

TEST_F(ServiceProgramTest, ServesThroughTheRunnerWithoutSignatures) {
    ASSERT_EQ(Program({"--install"}).status, 0);
    PlaceMachineFacts(root_);
    Session session = Serve(root_, network_);
    EXPECT_TRUE(session.stoppedCleanly);
    const Outcome& client = session.client;
    ASSERT_EQ(client.status, 0) << client.out;
    EXPECT_NE(client.out.find("Response: 11 (SystemInfo)"), std::string::npos) << client.out;
    EXPECT_NE(client.out.find("ProgramVersion: 535"), std::string::npos);
    EXPECT_NE(client.out.find("DeviceUniqueId: \"33221100-5544-7766-8899-aabbccddeeff\""),
              std::string::npos)
        << client.out;
    EXPECT_NE(client.out.find("SettingsPassword: (none)"), std::string::npos);
    // The filters run beside the service, but without signatures nothing is judged: no
    // protection is reported on.
    EXPECT_NE(client.out.find("ComputerProtection: false"), std::string::npos) << client.out;
    EXPECT_NE(client.out.find("WebProtection: false"), std::string::npos) << client.out;
    EXPECT_NE(client.out.find("ProtectionSwitch3: false"), std::string::npos) << client.out;

    const std::string& lines = session.log;
    size_t at = 0;
    for (const char* step :
         {"InitPaths end", "InitDatabase end", "Database paths end", "InitSystemInfo end",
          "InitRemovableDisks end", "Comminication started", "gbs end", "Load engine failed",
          "Load engine end", "Manage locals end", "Service start end"}) {
        size_t found = lines.find(step, at);
        EXPECT_NE(found, std::string::npos) << step << "\n" << lines;
        if (found != std::string::npos) at = found;
    }
    // Without a signature set the service asks for the full update and serves on.
    EXPECT_NE(lines.find("Full database update"), std::string::npos) << lines;
    // Stopped by its manager, it says so.
    EXPECT_NE(lines.find("VelnorService in OnStop"), std::string::npos) << lines;

    // The driver daemons from the service's own folder: the network filter ran until the
    // manager stopped it, ahead of the service; the process guard says plainly when the
    // kernel refuses it, and the service served on. The file filter likewise ran until it
    // was stopped.
    const size_t stopped = lines.find("VelnorService in OnStop");
    EXPECT_NE(lines.find("vnetflt: the network filter is ready"), std::string::npos) << lines;
    // Each daemon's own last line comes before the service's stop; the supervisor's line
    // about its end may come after it (its watch thread notices on its own time). Stopped
    // with the service, on purpose, it is said to be stopped, never unavailable.
    const auto endLogged = [](const std::string& text, const std::string& daemon) {
        return text.find(daemon + " is not available (exit status 0)") == std::string::npos &&
               text.find(daemon + " stopped (exit status 0)") != std::string::npos;
    };
    EXPECT_LT(lines.find("vnetflt: the network filter stopped"), stopped) << lines;
    EXPECT_TRUE(endLogged(lines, "vnetflt")) << lines;
    EXPECT_FALSE(fs::exists(DriverFile(root_, "vnetflt.ready")));
    EXPECT_NE(lines.find("vfsflt: the file filter is ready"), std::string::npos) << lines;
    EXPECT_LT(lines.find("vfsflt: the file filter stopped"), stopped) << lines;
    EXPECT_TRUE(endLogged(lines, "vfsflt")) << lines;
    EXPECT_FALSE(fs::exists(DriverFile(root_, "vfsflt.ready")));
    if (lines.find("vprocguard: process protection is not available") != std::string::npos) {
        EXPECT_LT(lines.find("vprocguard is not available (exit status 3)"), stopped) << lines;
    } else {
        // It ran until the manager stopped it, ahead of the service.
        EXPECT_LT(lines.find("vprocguard stopped (exit status 0)"), stopped) << lines;
        EXPECT_TRUE(endLogged(lines, "vprocguard")) << lines;
    }
}

TEST_F(ServiceProgramTest, GuardedServiceRefusesAKillFromAnotherRootProcess) {
    ASSERT_EQ(Program({"--install"}).status, 0);
    Outcome check = RunAs(root_, {kBin + "/vprocguard", "--check", "--program", kProgram});
    if (check.status == 3) GTEST_SKIP() << "process protection is not available: " << check.out;
    ASSERT_EQ(check.status, 0) << check.out;

    pid_t runner = StartService(root_, network_);
    const std::string ready = DriverFile(root_, "vprocguard.ready");
    ASSERT_TRUE(fs::exists(ready)) << testing_support::ReadWholeFile(root_ + "/service.log");
    pid_t service = 0;
    std::ifstream("/proc/" + std::to_string(runner) + "/task/" + std::to_string(runner) +
                  "/children") >> service;
    ASSERT_GT(service, 0);
    errno = 0;
    EXPECT_EQ(kill(service, SIGKILL), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(kill(service, 0), 0);

    // Its manager stops the guard first, so the service's own stop is not refused.
    EXPECT_TRUE(StopService(runner));
}

TEST_F(ServiceProgramTest, ServiceWithoutItsDatabaseFailsVisibly) {
    ASSERT_EQ(Program({"--install"}).status, 0);
    std::ofstream(Database(), std::ios::trunc)
        << "not a database, but long enough to be read as one";
    Outcome outcome = RunAs(root_, {kBin + "/velnor-service-runner", kProgram});
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    EXPECT_NE(outcome.out.find("Database start-up failed"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("ServiceContext::Init(): Fail"), std::string::npos) << outcome.out;
}

TEST_F(ServiceProgramTest, LoadsTheEngineOnTheBundledSignatures) {
#ifndef VELNOR_DEFAULT_SIGNATURES
    GTEST_SKIP() << "built without the engine object or the bundled signature set";
#else
    ASSERT_EQ(Program({"--install"}).status, 0);
    PlaceBundledSignatures();
    Session session = Serve(root_, network_);
    EXPECT_TRUE(session.stoppedCleanly) << session.log;
    ASSERT_EQ(session.client.status, 0) << session.client.out;
    EXPECT_NE(session.client.out.find("DatabaseVersion: 1"), std::string::npos)
        << session.client.out;
    size_t at = 0;
    for (const char* step :
         {"gbs end", "Umbrane module loaded", "Umbrane engine initialized.",
          "Malware signature database was loaded successfully.", "Load engine end",
          "Service start end"}) {
        size_t found = session.log.find(step, at);
        EXPECT_NE(found, std::string::npos) << step << "\n" << session.log;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(session.log.find("Load engine failed"), std::string::npos);
    // Its manager stopped the daemons ahead of it: once told to stop, the service seeks
    // none of them again.
    const size_t stopped = session.log.find("VelnorService in OnStop");
    ASSERT_NE(stopped, std::string::npos) << session.log;
    for (const char* seeking : {"vfsflt: the file filter cannot be reached",
                                "vprocguard: the process guard's report port cannot be reached"}) {
        EXPECT_EQ(session.log.find(seeking, stopped), std::string::npos) << seeking << "\n" << session.log;
    }
#endif
}

}  // namespace
