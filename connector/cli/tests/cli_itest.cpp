// The console tool and the connector library against the real service program, run through
// the service runner in a private VELNOR_ROOT on the bundled signature set.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/envelopes.h"
#include "ipc/pipe.h"
#include "platform/testing/installed_root.h"
#include "platform/testing/private_network.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "support/event_sink.h"
#include "velnor/connector/interfaces.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kBin = VELNOR_BIN_DIR;
const std::string kService = kBin + "/Velnor.Windows.Service";
const std::string kCli = kBin + "/Velnor.Connector.Cli";
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
// The group the test makes the service's admin group; present on every Debian system.
constexpr const char* kAdminGroup = "users";

struct Outcome {
    int status = -1;
    std::string out;
    double seconds = 0;
};

void DropTo(uid_t uid, gid_t gid) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
}

// Runs argv in `folder` with VELNOR_ROOT=root, as uid/gid when uid is not -1, with `input` on
// its standard input.
Outcome RunProgram(const std::string& root, const std::string& folder, const std::vector<std::string>& argv,
            uid_t uid = static_cast<uid_t>(-1), gid_t gid = 0, std::string_view input = {}) {
    testing_support::SpawnOptions options;
    options.environment = {{"VELNOR_ROOT", root}};
    options.workingFolder = folder;
    if (uid != static_cast<uid_t>(-1)) options.uid = uid, options.gid = gid;
    const auto started = Clock::now();
    testing_support::RunResult result = testing_support::RunToEnd(argv, options, input);
    Outcome outcome;
    outcome.status = result.status;
    outcome.out = std::move(result.output);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return outcome;
}

bool Execute(const std::string& database, const std::string& sql) {
    sqlite3* db = nullptr;
    bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
                sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

class ConnectorCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-cli-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::chmod(root_.c_str(), 0755);  // the unprivileged runs must reach the sockets
        setenv("VELNOR_ROOT", root_.c_str(), 1);
        ASSERT_EQ(RunProgram(root_, root_, {kService, "--install"}).status, 0);
        const fs::path data = fs::path(root_) / "var/lib/VELNOR/Granite";
#ifdef VELNOR_DEFAULT_SIGNATURES
        testing_support::InstallSignatures(root_, VELNOR_DEFAULT_SIGNATURES);
#endif
        ASSERT_TRUE(Execute((data / "Velnor.db").string(),
                            std::string("INSERT INTO GlobalSettings (Key, Value) VALUES "
                                        "('adminGroup', '") + kAdminGroup + "')"));
        // The connector's registration, as DllRegisterServer writes it.
        const fs::path com = fs::path(root_) / "etc/VELNOR/com";
        fs::create_directories(com);
        std::ofstream(com / "{E40AF56A-1BF8-46D4-B796-8D90DC15F8E6}")
            << kBin << "/libVelnor.Connector.so\n";
        fs::create_directories(fs::path(root_) / "tree/sub");
        std::ofstream(fs::path(root_) / "tree/a.txt") << "a";
        std::ofstream(fs::path(root_) / "tree/sub/b.txt") << "b";
    }
    void TearDown() override {
        StopService();
        // The service stopped its daemons: nothing of it is left in the namespace.
        EXPECT_EQ(network_.EndLeftovers(), "") << "left running after the service stopped";
        // "/launch /av" starts the desktop program, which starts the tray agent: the tool
        // leaves them running, and the test ends them.
        orphans_.End();
        fs::remove_all(root_);
    }

    void StartService() {
        ASSERT_TRUE(network_.Made()) << "no network namespace for the service: " << network_.Error();
        const std::string log = root_ + "/service.log";
        testing_support::SpawnOptions options;
        options.output = log;
        options.truncateOutput = true;
        options.unset = {"JOURNAL_STREAM"};
        // The service and the network filter it starts get the test's own network
        // namespace: the filter's firewall chains never reach the machine's.
        options.network = &network_;
        runner_ = testing_support::Spawn({kBin + "/velnor-service-runner", kService}, options).Release();
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < deadline) {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            // Web and real-time protection are on once the network and file filters are
            // ready and the service's real-time client has reached the file filter (under a
            // test root the file filter watches nothing).
            const fs::path drivers = fs::path(root_) / "run/velnor/drivers";
            if (text.str().find("Service start end") != std::string::npos &&
                text.str().find("the real-time client is connected") != std::string::npos &&
                fs::exists(drivers / "vnetflt.ready") && fs::exists(drivers / "vfsflt.ready")) {
                // The quick scan walks every process of the machine: what it finds there is
                // reported and left alone (the service reads the action at each scan).
                ASSERT_TRUE(Execute(root_ + "/var/lib/VELNOR/Granite/Velnor.db",
                                    "UPDATE SystemInfo SET SuggestedAction = 2"));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the service or its network filter did not start";
    }
    void StopService() {
        if (runner_ <= 0) return;
        kill(runner_, SIGTERM);
        int status = 0;
        waitpid(runner_, &status, 0);
        runner_ = -1;
    }

    Outcome Cli(std::vector<std::string> args, uid_t uid = static_cast<uid_t>(-1), gid_t gid = 0,
                std::string_view input = {}) {
        args.insert(args.begin(), kCli);
        return RunProgram(root_, root_, args, uid, gid, input);
    }

    // Whether the service takes `password` as the settings password (request 107).
    bool ServiceTakes(const std::string& password) {
        Kestrin::Pipe pipe(u"\\\\.\\pipe\\velnor", Kestrin::Pipe::ClientEnd, 3);
        if (!pipe.Connect()) return false;
        pipe.SetIdleTimeout(30000);
        ServiceUserPassword typed;
        typed.Password = platform::FromUtf8(password);
        if (!pipe.WriteMessage(ServiceRequest::Make<ServiceRequestKind::VerifySettingsPassword>(typed)))
            return false;
        const SerializedObject reply = pipe.ReadMessage();
        if (reply.Empty()) return false;
        BinaryReader reader(reply);
        ServiceResponse response;
        response.Deserialize(reader);
        const auto answer = response.ArgumentAs<ServiceVerifySettingsPasswordResponse>();
        return answer && answer->IsValid;
    }

    // SetRealTimeProtectionState(Disabled) through the library, in a child running as
    // uid/gid; its HRESULT.
    HRESULT DisableAs(uid_t uid, gid_t gid) {
        int out[2];
        if (pipe(out) != 0) return E_UNEXPECTED;
        // The child loads and runs the library itself: safe only from a single thread.
        pid_t child = testing_support::ForkSingleThreaded();
        EXPECT_GE(child, 0) << "fork refused or failed: " << std::strerror(errno);
        if (child < 0) {
            close(out[0]);
            close(out[1]);
            return E_UNEXPECTED;
        }
        if (child == 0) {
            close(out[0]);
            DropTo(uid, gid);
            HRESULT hr = E_UNEXPECTED;
            IConnector* connector = nullptr;
            if (SUCCEEDED(CoCreateInstance(Velnor::ConnectorIds::kConnector, nullptr,
                                           CLSCTX_INPROC_SERVER, IConnector::kIid,
                                           reinterpret_cast<void**>(&connector)))) {
                hr = connector->SetRealTimeProtectionState(RealTimeProtectionStateDisabled, 0);
                connector->Release();
            }
            (void)!write(out[1], &hr, sizeof hr);
            _exit(0);
        }
        close(out[1]);
        HRESULT hr = E_UNEXPECTED;
        if (read(out[0], &hr, sizeof hr) != sizeof hr) hr = E_UNEXPECTED;
        close(out[0]);
        waitpid(child, nullptr, 0);
        return hr;
    }

    testing_support::OrphanReaper orphans_;
    testing_support::PrivateNetwork network_;
    std::string root_;
    pid_t runner_ = -1;
};

TEST_F(ConnectorCliTest, ProtectionStateAndPrivilegedSwitch) {
    StartService();
    Outcome state = Cli({"protection", "--state"});
    EXPECT_EQ(state.status, 0) << state.out;
    EXPECT_EQ(state.out, "Enabled\n");

    // An ordinary user is refused; the empty reply alone would not have told.
    EXPECT_EQ(DisableAs(kNobody, kNoGroup), E_ACCESSDENIED);
    EXPECT_EQ(Cli({"protection", "--state"}).out, "Enabled\n");

    group* admins = getgrnam(kAdminGroup);
    ASSERT_NE(admins, nullptr);
    EXPECT_EQ(DisableAs(kNobody, admins->gr_gid), S_OK);
    EXPECT_EQ(Cli({"protection", "--state"}, kNobody, kNoGroup).out, "Disabled\n");

    Outcome enable = Cli({"protection", "--enable"}, kNobody, kNoGroup);
    EXPECT_EQ(enable.status, 0) << enable.out;
    EXPECT_EQ(Cli({"protection", "--state"}).out, "Enabled\n");
}

// Without the desktop, root and administrators set the settings password from standard
// input; anyone else, a password on the command line, an empty one or two that differ
// changes nothing. The password shows in no output and no log line.
TEST_F(ConnectorCliTest, SettingsPasswordIsSetFromStandardInputByAdministrators) {
    StartService();
    group* admins = getgrnam(kAdminGroup);
    ASSERT_NE(admins, nullptr);
    const std::string failed = "\nFAILED\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        uid_t uid;
        gid_t gid;
        std::string input;
        int status;
        std::string says;
        std::string takes;  // the password the service takes afterwards
    };
    const uid_t root = 0;
    const Case cases[] = {
        {"root", {"password", "--set"}, root, 0, "Root-4321\n", 0,
         "The settings password was changed.\n", "Root-4321"},
        {"an ordinary user", {"password", "--set"}, kNobody, kNoGroup, "Nobody-1111\n", 1,
         "The service refused: only root and the members of its administrator group", "Root-4321"},
        {"an administrator", {"PASSWORD", "--SET"}, kNobody, admins->gr_gid, "Admin-5555\r\n", 0,
         "The settings password was changed.\n", "Admin-5555"},
        {"on the command line", {"password", "--set=Visible-7777"}, root, 0, "", 1,
         "never from the command line", "Admin-5555"},
        {"empty", {"password", "--set"}, root, 0, "\n", 1, "may not be empty", "Admin-5555"},
        {"no input", {"password", "--set"}, root, 0, "", 1, "No password was read", "Admin-5555"},
        {"too long", {"password", "--set"}, root, 0, std::string(2000, 'x') + "\n", 1,
         "No password was read", "Admin-5555"},
        {"no option", {"password"}, root, 0, "x\n", 1, "Usage: Velnor.Connector.Cli password --set",
         "Admin-5555"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome outcome = c.uid == root ? Cli(c.args, static_cast<uid_t>(-1), 0, c.input)
                                        : Cli(c.args, c.uid, c.gid, c.input);
        EXPECT_EQ(outcome.status, c.status) << outcome.out;
        EXPECT_NE(outcome.out.find(c.says), std::string::npos) << outcome.out;
        if (c.status != 0) EXPECT_TRUE(outcome.out.ends_with(failed)) << outcome.out;
        const std::string typed = c.input.substr(0, c.input.find_first_of("\r\n"));
        if (!typed.empty()) EXPECT_EQ(outcome.out.find(typed), std::string::npos) << outcome.out;
        EXPECT_TRUE(ServiceTakes(c.takes));
    }
    EXPECT_FALSE(ServiceTakes("9276"));
    EXPECT_FALSE(ServiceTakes("Nobody-1111"));
    StopService();
    const std::string log = testing_support::ReadWholeFile(root_ + "/service.log");
    for (const char* secret : {"Root-4321", "Admin-5555", "Nobody-1111"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(ConnectorCliTest, CommandLineCases) {
    StartService();
    const std::string usage = "VELNOR Connector: Command-Line Management Tool\n";
    const std::string failed = "\nFAILED\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string contains;  // "" for no check
        bool usage;            // whether the usage text is printed
    };
    const Case cases[] = {
        {{"/AV", "/STATE"}, 0, "Enabled\n", false},
        {{"/av", "/enable"}, 0, "", false},
        {{"/enable", "/update"}, 0, "", false},
        {{"/av", "/other"}, 1, failed, false},
        {{"/definitionState"}, 0, "Version      : ", false},
        {{"/launch", "/av"}, 1, failed, false},
        {{"protection", "--enable=yes"}, 1, failed, false},
        {{"protection", "--enable"}, 0, "", false},
        {{"update", "--state=DB"}, 0, "Version      : ", false},
        {{"update", "--state"}, 1, failed, false},
        // Without an update server the update is not done: the command fails and says why.
        {{"update", "--apply", "--path=/nowhere"}, 1, "No update server is set, so signature updates are off", false},
        {{}, 1, failed, true},
        {{"--help"}, 0, "\nExit status:\n", true},
        {{"-h"}, 0, "\nExit status:\n", true},
        {{"frobnicate"}, 1, failed, true},
        {{"scan", "type=quick"}, 1, failed, true},
        {{"scan", "--type=quick", "--type=full"}, 1, failed, true},
        {{"scan", "--type=custom"}, 1, failed, true},
        {{"scan", "--type=nightly"}, 1, failed, true},
        {{"SCAN", "--TYPE=Quick"}, 0, "", false},
        {{"log", "--type=quick"}, 0, "Start time: ", false},
        {{"log", "--type=all"}, 0, "", false},
        {{"log", "--type=sometimes"}, 1, failed, true},
        // A relative path is the caller's: it is made absolute before the service sees it.
        {{"scan", "--type=custom", "--path=\"tree\"", "--log="}, 0, "", false},
        {{"log", "--type=custom"}, 0, "Infected  : 0\n", false},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        Outcome outcome = Cli(c.args);
        EXPECT_EQ(outcome.status, c.status) << line << "\n" << outcome.out;
        EXPECT_NE(outcome.out.find(c.contains), std::string::npos) << line << "\n" << outcome.out;
        EXPECT_EQ(outcome.out.rfind(usage, 0) == 0, c.usage) << line << "\n" << outcome.out;
        if (c.status != 0) EXPECT_TRUE(outcome.out.ends_with(failed)) << line;
    }
    EXPECT_EQ(Cli({"log", "--type=all"}).out.find("Start time"), std::string::npos);
    // No log file without a log path.
    EXPECT_FALSE(fs::exists(fs::path(root_) / "\"\""));
}

TEST_F(ConnectorCliTest, CustomScanOfATreeEndsCleanlyAndWritesItsLog) {
    StartService();
    Outcome scan = Cli({"scan", "--type=custom", "--path=" + root_ + "/tree",
                        "--log=" + root_ + "/scan.log"});
    EXPECT_EQ(scan.status, 0) << scan.out;
    EXPECT_EQ(scan.out.find("FAILED"), std::string::npos);
    // The log file is made (and stays empty without detections); a link in its place is
    // refused rather than followed.
    struct stat info {};
    ASSERT_EQ(lstat((root_ + "/scan.log").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 0);
    std::ofstream(root_ + "/target") << "keep";
    fs::create_symlink(root_ + "/target", root_ + "/link.log");
    Outcome linked = Cli({"scan", "--type=custom", "--path=tree", "--log=link.log"});
    EXPECT_EQ(linked.status, 0) << linked.out;
    std::ifstream target(root_ + "/target");
    std::string kept;
    target >> kept;
    EXPECT_EQ(kept, "keep");
}

#ifdef VELNOR_DEFAULT_SIGNATURES
TEST_F(ConnectorCliTest, CustomScanPrintsItsDetectionAndLogsIt) {
    // The bundled set lists the detection test file's digest.
    fs::create_directories(fs::path(root_) / "mixed");
    fs::copy_file(std::string(VELNOR_SOURCE_DIR) + "/engine/scanning/defaults/detection-test.txt",
                  fs::path(root_) / "mixed/detection-test.txt");
    std::ofstream(fs::path(root_) / "mixed/clean.txt") << "nothing to see";
    StartService();
    Outcome scan = Cli({"scan", "--type=custom", "--path=" + root_ + "/mixed",
                        "--log=" + root_ + "/mixed.log"});
    // A detection is no success, as scanners have it: its own exit status.
    EXPECT_EQ(scan.status, 2) << scan.out;
    EXPECT_EQ(scan.out.find("FAILED"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("INFECTED|Velnor-Detection-Test|" + root_ + "/mixed/detection-test.txt"),
              std::string::npos)
        << scan.out;
    std::ifstream log(root_ + "/mixed.log");
    std::stringstream logged;
    logged << log.rdbuf();
    EXPECT_NE(logged.str().find("Velnor-Detection-Test"), std::string::npos) << logged.str();
}
#endif

TEST_F(ConnectorCliTest, WithTheServiceStoppedEveryCommandFailsWithinTheBound) {
    // Never started: nothing listens on the sockets.
    const std::vector<std::vector<std::string>> commands = {
        {"protection", "--state"}, {"protection", "--enable"}, {"update", "--state=db"},
        {"update", "--apply"},     {"/av", "/state"},          {"scan", "--type=quick"},
        {"scan", "--type=custom", "--path=tree"},              {"log", "--type=all"},
        {"log", "--type=quick"},
    };
    const std::string why = "The protection service is not running: nothing answers on " + root_ +
                            "/run/velnor/velnor. As root, \"systemctl start VelnorService\" (or "
                            "\"service velnor start\") starts it.\n\nFAILED\n";
    for (const auto& args : commands) {
        Outcome outcome = Cli(args);
        EXPECT_EQ(outcome.status, 1) << args[0] << " " << args[1] << "\n" << outcome.out;
        EXPECT_EQ(outcome.out, why) << args[0] << " " << args[1];
        EXPECT_LT(outcome.seconds, 35.0) << args[0];
    }
}

// Each path a custom scan names ends in its line: a clean file in CLEAN, a path that is not
// there or that the user may not read in ERROR and a failed scan, as the manual says; so
// does a file or folder of the suite's own folders (the service program's, and the data
// folder), which the service's scans leave out, and a line says so.
TEST_F(ConnectorCliTest, CustomScanLinesSayWhatWasScannedAndWhatWasNot) {
    const fs::path base(root_);
    std::ofstream(base / "clean.txt") << "nothing to see";
    std::ofstream(base / "secret.txt") << "root's";
    ::chmod((base / "secret.txt").c_str(), 0600);
    fs::create_directories(base / "closed");
    ::chmod((base / "closed").c_str(), 0700);
    fs::create_directories(base / "mixed");
    std::ofstream(base / "mixed/open.txt") << "anyone's";
    std::ofstream(base / "mixed/secret.txt") << "root's";
    ::chmod((base / "mixed/secret.txt").c_str(), 0600);
    fs::create_symlink(base / "clean.txt", base / "mixed/link.txt");  // passed by, no failure
    StartService();
    const std::string failed = "Not every path could be scanned: the ERROR lines name them.\n\nFAILED\n";
    const auto leftOut = [&](const std::string& path) {
        return "ERROR||" + path + "\n" + path +
               " was not scanned: the service's scans leave out the suite's own folders (its install folder and "
               "its data folder).\n" +
               failed;
    };
    const std::string data = root_ + "/var/lib/VELNOR/Granite";
    struct Case {
        std::string path;
        bool asNobody;
        int status;
        std::string out;  // "" for no exact check
        std::string contains;
    };
    const Case cases[] = {
        {root_ + "/clean.txt", false, 0, "CLEAN||" + root_ + "/clean.txt\n", ""},
        {root_ + "/clean.txt", true, 0, "CLEAN||" + root_ + "/clean.txt\n", ""},
        {root_ + "/nowhere", false, 1, "ERROR||" + root_ + "/nowhere\n" + failed, ""},
        {root_ + "/secret.txt", true, 1, "ERROR||" + root_ + "/secret.txt\n" + failed, ""},
        {root_ + "/closed", true, 1, "ERROR||" + root_ + "/closed\n" + failed, ""},
        {root_ + "/mixed/link.txt", false, 1, "ERROR||" + root_ + "/mixed/link.txt\n" + failed, ""},
        {root_ + "/mixed", true, 1, "", "ERROR||" + root_ + "/mixed/secret.txt\n"},
        {root_ + "/mixed", false, 0, "", ""},
        {data, false, 1, leftOut(data), ""},
        {data + "/Velnor.db", false, 1, leftOut(data + "/Velnor.db"), ""},
        {kBin, false, 1, leftOut(kBin), ""},
        {kService, true, 1, leftOut(kService), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.asNobody ? " as uid 65534" : " as root"));
        const Outcome outcome = c.asNobody ? Cli({"scan", "--type=custom", "--path=" + c.path}, kNobody, kNoGroup)
                                           : Cli({"scan", "--type=custom", "--path=" + c.path});
        EXPECT_EQ(outcome.status, c.status) << outcome.out;
        if (!c.out.empty()) EXPECT_EQ(outcome.out, c.out);
        EXPECT_NE(outcome.out.find(c.contains), std::string::npos) << outcome.out;
        if (c.path.ends_with("/mixed")) {
            EXPECT_EQ(outcome.out.find("link.txt"), std::string::npos) << "a link in a folder is no failure";
        }
    }
}

// An update the tool asks for is followed to its end: a server that cannot be reached fails
// the command, and the line says why.
TEST_F(ConnectorCliTest, AnUpdateThatFailsFailsTheCommandWithItsReason) {
    ASSERT_TRUE(Execute(root_ + "/var/lib/VELNOR/Granite/Velnor.db",
                        "INSERT INTO GlobalSettings (Key, Value) VALUES ('updateServers', 'https://127.0.0.1:9')"));
    StartService();
    const Outcome update = Cli({"update", "--apply"});
    EXPECT_EQ(update.status, 1) << update.out;
    EXPECT_NE(update.out.find("The update failed: the update server could not be reached"), std::string::npos)
        << update.out;
    EXPECT_TRUE(update.out.ends_with("\nFAILED\n")) << update.out;
}

// Pauses each custom scan as it begins (through a request of its own, as root may), so that
// what comes next finds it midway; tells the task.
class PausingSink final : public connector_test::EventSink {
  public:
    HRESULT Invoke(DISPID id, REFIID, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   uint32_t*) override {
        if (id != Velnor::ConnectorEvents::kOnTaskBegin) return S_OK;
        auto* argument = static_cast<IScanEventArgument*>(static_cast<IDispatch*>(params->rgvarg[0].pdispVal));
        ScanTypeConnector type{};
        int64_t task = 0;
        if (FAILED(argument->get_Type(&type)) || type != ScanTypeCustom || FAILED(argument->get_TaskId(&task)))
            return S_OK;
        Kestrin::Pipe pipe(u"\\\\.\\pipe\\velnor", Kestrin::Pipe::ClientEnd, 3);
        ServiceManageScanTaskRequest pause;
        pause.TaskId = task;
        pause.Pause = true;
        const bool asked = pipe.Connect() &&
                           pipe.WriteMessage(ServiceRequest::Make<ServiceRequestKind::PauseResumeScanTask>(pause)) &&
                           (pipe.ReadMessage(), pipe.GetState() == Kestrin::Pipe::Connected);
        std::lock_guard hold(lock);
        paused = asked ? task : -1;
        changed.notify_all();
        return S_OK;
    }
    std::mutex lock;
    std::condition_variable changed;
    int64_t paused = 0;  // the task paused, -1 when the pause could not be asked
};

// A stop of the service (not a kill) in the middle of the tool's scan: the service ends the
// scan as one its stop cut short before it closes the connection, and the tool says how far
// the scan got, and fails.
TEST_F(ConnectorCliTest, AScanTheServiceStopCutShortSaysHowFarItGot) {
    constexpr int kFiles = 3000;
    const fs::path folder = fs::path(root_) / "many";
    fs::create_directories(folder);
    for (int i = 0; i < kFiles; ++i) std::ofstream(folder / ("f" + std::to_string(i))) << "plain " << i;
    StartService();
    IConnector* connector = nullptr;
    ASSERT_EQ(CoCreateInstance(Velnor::ConnectorIds::kConnector, nullptr, CLSCTX_INPROC_SERVER, IConnector::kIid,
                               reinterpret_cast<void**>(&connector)),
              S_OK);
    platform::com::ComPtr<IConnectionPointContainer> container;
    connector->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid());
    platform::com::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(_IConnectorEvents::kIid, point.Put()), S_OK);
    PausingSink sink;
    ULONG cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

    testing_support::SpawnOptions options;
    options.environment = {{"VELNOR_ROOT", root_}};
    options.outputPipe = true;
    testing_support::Process scan = testing_support::Spawn({kCli, "scan", "--type=custom", "--path=" + folder.string()}, options);
    bool paused = false;
    {
        std::unique_lock hold(sink.lock);
        paused = sink.changed.wait_for(hold, std::chrono::seconds(60), [&] { return sink.paused != 0; }) &&
                 sink.paused > 0;
    }
    point->Unadvise(cookie);
    EXPECT_TRUE(sink.WaitUntilReleased());
    connector->Release();
    ASSERT_TRUE(paused) << "the tool's scan was not paused";
    StopService();
    const std::string out = scan.ReadOutput();
    EXPECT_EQ(scan.Wait(std::chrono::seconds(60)), 1) << out;
    const std::string said = "Scan not finished: the protection service stopped; ";
    const size_t at = out.find(said);
    ASSERT_NE(at, std::string::npos) << out;
    const long scanned = std::stol(out.substr(at + said.size()));
    EXPECT_LT(scanned, kFiles) << "the scan was not midway when the service stopped";
    EXPECT_NE(out.find(" objects scanned until then.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("The connection to the protection service broke"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\nFAILED\n")) << out;
}

// Counts the task events each sink receives.
class CountingSink final : public connector_test::EventSink {
  public:
    HRESULT Invoke(DISPID id, REFIID, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   uint32_t*) override {
        if (id != 3 && id != 4) return S_OK;
        auto* argument = static_cast<IScanEventArgument*>(
            static_cast<IDispatch*>(params->rgvarg[0].pdispVal));
        int64_t task = 0;
        argument->get_TaskId(&task);
        std::lock_guard hold(lock);
        (id == 3 ? begins : ends)[task]++;
        changed.notify_all();
        return S_OK;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::map<int64_t, int> begins, ends;
};

TEST_F(ConnectorCliTest, TwoConnectorsInOneProcessEachReceiveEveryEventOnce) {
    StartService();
    IConnector* connectors[2] = {};
    CountingSink sinks[2];
    platform::com::ComPtr<IConnectionPoint> points[2];
    ULONG cookies[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(CoCreateInstance(Velnor::ConnectorIds::kConnector, nullptr, CLSCTX_INPROC_SERVER,
                                   IConnector::kIid, reinterpret_cast<void**>(&connectors[i])),
                  S_OK);
        platform::com::ComPtr<IConnectionPointContainer> container;
        connectors[i]->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid());
        ASSERT_EQ(container->FindConnectionPoint(_IConnectorEvents::kIid, points[i].Put()), S_OK);
        ASSERT_EQ(points[i]->Advise(&sinks[i], &cookies[i]), S_OK);
    }
    int64_t task = 0;
    platform::com::UniqueBstr path = platform::com::MakeBstr(u"/nonexistent-for-this-test");
    ASSERT_EQ(connectors[0]->ScanCustomPath(path.get(), &task), S_OK);
    for (CountingSink& sink : sinks) {
        std::unique_lock hold(sink.lock);
        EXPECT_TRUE(sink.changed.wait_for(hold, std::chrono::seconds(30),
                                          [&] { return sink.ends[task] > 0; }));
    }
    // A second task's end shows that nothing of the first was still on its way.
    int64_t second = 0;
    ASSERT_EQ(connectors[1]->ScanCustomPath(path.get(), &second), S_OK);
    for (CountingSink& sink : sinks) {
        std::unique_lock hold(sink.lock);
        EXPECT_TRUE(sink.changed.wait_for(hold, std::chrono::seconds(30),
                                          [&] { return sink.ends[second] > 0; }));
        EXPECT_EQ(sink.begins[task], 1);
        EXPECT_EQ(sink.ends[task], 1);
        EXPECT_EQ(sink.ends[second], 1);
    }
    // The sinks live on this stack: each is taken off its connector, and a delivery still
    // under way lets go of it, before the stack goes.
    for (int i = 0; i < 2; ++i) points[i]->Unadvise(cookies[i]);
    for (CountingSink& sink : sinks) EXPECT_TRUE(sink.WaitUntilReleased());
    for (IConnector* connector : connectors) connector->Release();
}

// The object names of a scan information's log, in order; one entry "<failed>" when the
// call or a getter failed.
std::vector<std::u16string> LogNames(IConnector* connector, ScanTypeConnector type) {
    platform::com::ComPtr<IScanInfo> info;
    const HRESULT hr = type == ScanTypeUndefined ? connector->GetAllScanInfo(info.Put())
                                                 : connector->GetLastScanInfo(type, info.Put());
    platform::com::ComPtr<IScanLogCollection> log;
    LONG count = 0;
    if (FAILED(hr) || FAILED(info->get_Log(log.Put())) || FAILED(log->get_Count(&count))) {
        return {u"<failed>"};
    }
    std::vector<std::u16string> names;
    for (LONG i = 0; i < count; ++i) {
        platform::com::ComPtr<IScanLogItem> item;
        BSTR name = nullptr;
        if (FAILED(log->get_Item(i, item.Put())) || FAILED(item->get_ObjectName(&name))) {
            return {u"<failed>"};
        }
        names.emplace_back(platform::com::BstrView(name));
        SysFreeString(name);
    }
    return names;
}

// Clients paging the scan details of different tasks at the same time each get exactly the
// rows of their own listing: a second process (its own connection) asks for the last full
// scan's details while, in this process, one Connector asks for the last quick scan's and
// another for all details, over their shared connection.
TEST_F(ConnectorCliTest, ClientsPagingDetailsAtOnceEachGetTheirOwnRows) {
    constexpr int kRounds = 200;
    std::vector<std::u16string> quick, full;
    std::string rows;
    for (int i = 0; i < 7; ++i) {
        quick.push_back(u"/quick-" + platform::FromUtf8(std::to_string(i)));
        rows += (rows.empty() ? "" : ",") + std::string("('/quick-") + std::to_string(i) +
                "', 'Test.Threat', '', 1700000000, 1, 501)";
    }
    for (int i = 0; i < 5; ++i) {
        full.push_back(u"/full-" + platform::FromUtf8(std::to_string(i)));
        rows += ",('/full-" + std::to_string(i) + "', 'Test.Threat', '', 1700000000, 1, 502)";
    }
    std::vector<std::u16string> all = quick;
    all.insert(all.end(), full.begin(), full.end());
    const std::string database = root_ + "/var/lib/VELNOR/Granite/Velnor.db";
    ASSERT_TRUE(Execute(database,
                        "INSERT INTO ScanLogs (TaskId, StartDate, EndDate, ScannedObjectsCount, "
                        "InfectedObjectsCount, IsCompleted, TaskName, ScanType) VALUES "
                        "(501, 1000, 2000, 10, 7, 1, '', 4), (502, 1000, 2000, 10, 5, 1, '', 5)"));
    ASSERT_TRUE(Execute(database,
                        "INSERT INTO ScanLogDetails (FileName, MalwareName, "
                        "QuarantineId, CreationTime, Action, TaskId) VALUES " +
                            rows));
    StartService();

    // The other client: a process of its own, started while this one has no other thread.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = testing_support::ForkSingleThreaded();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        close(report[0]);
        int wrong = kRounds;
        IConnector* connector = nullptr;
        if (SUCCEEDED(CoCreateInstance(Velnor::ConnectorIds::kConnector, nullptr,
                                       CLSCTX_INPROC_SERVER, IConnector::kIid,
                                       reinterpret_cast<void**>(&connector)))) {
            wrong = 0;
            for (int round = 0; round < kRounds; ++round) {
                wrong += LogNames(connector, ScanTypeFull) != full;
            }
            connector->Release();
        }
        (void)!write(report[1], &wrong, sizeof wrong);
        _exit(0);
    }
    close(report[1]);

    IConnector* connectors[2] = {};
    for (IConnector*& connector : connectors) {
        ASSERT_EQ(CoCreateInstance(Velnor::ConnectorIds::kConnector, nullptr, CLSCTX_INPROC_SERVER,
                                   IConnector::kIid, reinterpret_cast<void**>(&connector)),
                  S_OK);
    }
    std::atomic<int> wrongQuick{0}, wrongAll{0};
    std::vector<std::u16string> firstWrong;
    std::mutex firstWrongLock;
    auto page = [&](IConnector* connector, ScanTypeConnector type,
                    const std::vector<std::u16string>& expected, std::atomic<int>& wrong) {
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::u16string> names = LogNames(connector, type);
            if (names == expected) continue;
            if (wrong++ == 0) {
                std::lock_guard hold(firstWrongLock);
                firstWrong = std::move(names);
            }
        }
    };
    std::thread quickPager(page, connectors[0], ScanTypeQuick, std::cref(quick),
                           std::ref(wrongQuick));
    std::thread allPager(page, connectors[1], ScanTypeUndefined, std::cref(all),
                         std::ref(wrongAll));
    quickPager.join();
    allPager.join();
    int wrongFull = -1;
    ASSERT_EQ(read(report[0], &wrongFull, sizeof wrongFull),
              static_cast<ssize_t>(sizeof wrongFull));
    close(report[0]);
    waitpid(child, nullptr, 0);
    std::string example;
    for (const std::u16string& name : firstWrong) example += platform::ToUtf8(name) + " ";
    EXPECT_EQ(wrongQuick.load(), 0) << "first wrong: " << example;
    EXPECT_EQ(wrongAll.load(), 0) << "first wrong: " << example;
    EXPECT_EQ(wrongFull, 0);
    for (IConnector* connector : connectors) connector->Release();
}

}  // namespace
