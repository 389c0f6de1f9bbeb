// What a client's own rights let it do through the running service. An administrator who
// is not root packs, deletes and restores only what it could itself, ends only its own
// processes, and no hash it sends chooses a process; the service's daemons and root's
// processes live on. An ordinary user is refused those requests, its scan acts on a
// detection only where the user could, and relative scan paths are refused.
//
// Each role runs as a copy of this program under uid 65534 (the administrator with the
// admin group as its group); the test itself, as root, prepares the files and judges what
// moved.
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "support/user_roles.h"

namespace {

using namespace service_session;

constexpr uid_t kNobody = 65534;
// The group the test makes the service's admin group; present on every Debian system.
constexpr const char* kAdminGroup = "users";
constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Set in the environment of the copies that act as another user.
constexpr const char* kRootVariable = "VELNOR_PEER_RIGHTS_ROOT";
constexpr const char* kForgedVariable = "VELNOR_PEER_RIGHTS_FORGED_MD5";

// Item Ids of the administrator's request: a root-only file, a readable file in root's
// folder, its own file sent with a forged hash, its own copy of a program it runs.
const std::u16string kSecretId = u"1a000000-0000-4000-8000-000000000001";
const std::u16string kSharedId = u"1b000000-0000-4000-8000-000000000002";
const std::u16string kForgedId = u"1c000000-0000-4000-8000-000000000003";
const std::u16string kToolId = u"1d000000-0000-4000-8000-000000000004";

std::string Output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

std::string Md5Of(const std::string& path) { return Output("md5sum '" + path + "'").substr(0, 32); }

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Quarantine Record(const std::u16string& id, const std::string& path) {
    Quarantine record;
    record.Id = id;
    record.Name = platform::FromUtf8(path);
    record.Reason = u"EICAR-Test-File";
    record.IsSigned = true;
    return record;
}

bool Ended(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// ---- The roles, run as uid 65534 ----------------------------------------------------------

std::string RoleRoot() {
    const char* root = std::getenv(kRootVariable);
    return root == nullptr ? std::string() : root;
}

TEST(PeerRightsAdministrator, ActsOnlyWithItsOwnRights) {
    const std::string root = RoleRoot();
    if (root.empty()) GTEST_SKIP() << "run by PeerRightsTest";
    ASSERT_EQ(getuid(), kNobody);
    ::setenv("VELNOR_ROOT", root.c_str(), 1);
    const std::string home = root + "/home";
    // Its own copy of a program root runs too: ending it must not end root's.
    testing_support::SpawnOptions quiet;
    quiet.output = "/dev/null";
    const pid_t own = testing_support::Spawn({home + "/tool", "120"}, quiet).Release();
    ASSERT_GT(own, 0);

    Client client(false);
    ASSERT_TRUE(client.Connect());
    ServiceQuarantineData files;
    Quarantine forged = Record(kForgedId, home + "/evil.com");
    forged.MD5Hash = platform::FromUtf8(std::getenv(kForgedVariable));
    files.Items = {Record(kSecretId, root + "/secret/root-only.bin"),
                   Record(kSharedId, root + "/shared/readable.com"), forged,
                   Record(kToolId, home + "/tool")};
    ASSERT_TRUE(client.Ask(With<RK::QuarantineFiles>(files)));
    ASSERT_TRUE(Eventually([&] { return !fs::exists(home + "/evil.com") && !fs::exists(home + "/tool"); },
                           std::chrono::seconds(30)))
        << "its own files were not quarantined";
    EXPECT_TRUE(Eventually([&] { return Ended(own); }, std::chrono::seconds(10)))
        << "its own process runs on";

    // Restoring: never into a folder it may not write, never over a file, else as its own.
    std::ofstream(home + "/evil.com") << "mine";
    ServiceQuarantineRestoreLocationRequest restore;
    restore.Ids = {kForgedId};
    for (const std::string& refused : {root + "/rootowned", home}) {
        restore.Location = platform::FromUtf8(refused);
        ASSERT_TRUE(client.Ask(With<RK::RestoreQuarantineItemToLocation>(restore)));
    }
    EXPECT_EQ(Read(home + "/evil.com"), "mine");
    restore.Location = platform::FromUtf8(home + "/back");
    ASSERT_TRUE(client.Ask(With<RK::RestoreQuarantineItemToLocation>(restore)));
    EXPECT_EQ(Read(home + "/back/evil.com"), kTestFile);
    struct stat restored {};
    ASSERT_EQ(::stat((home + "/back/evil.com").c_str(), &restored), 0);
    EXPECT_EQ(restored.st_uid, kNobody);
}

TEST(PeerRightsUser, IsRefusedFilesAndItsScanActsOnlyWhereItCould) {
    const std::string root = RoleRoot();
    if (root.empty()) GTEST_SKIP() << "run by PeerRightsTest";
    ASSERT_EQ(getuid(), kNobody);
    ::setenv("VELNOR_ROOT", root.c_str(), 1);
    Client client;
    ASSERT_TRUE(client.Connect());
    ServiceQuarantineData files;
    files.Items = {Record(kSharedId, root + "/shared/readable.com")};
    ServiceQuarantineRestoreLocationRequest restore;
    restore.Ids = {kToolId};
    restore.Location = platform::FromUtf8(root + "/home");
    for (const SerializedObject& refused :
         {With<RK::QuarantineFiles>(files), With<RK::RestoreQuarantineItemToLocation>(restore)}) {
        EXPECT_EQ(client.Exchange(refused).first, kEmpty);
    }
    // Relative paths name nothing of the user's: refused whole.
    ServiceScanFilesRequest relative;
    relative.Paths = {u"etc/hostname", platform::FromUtf8(root + "/home")};
    EXPECT_EQ(client.Exchange(With<RK::ScanFiles>(relative)).first, kEmpty);
    // A world-readable detection in root's folder is found and reported, not acted on.
    ServiceScanFilesRequest scan;
    scan.Paths = {platform::FromUtf8(root + "/shared/readable.com")};
    scan.TaskName = u"mine";
    auto task = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(scan));
    ASSERT_TRUE(task);
    bool infected = false;
    client.EventsUntil(
        [&](const ServiceEvent& event) {
            if (event.Kind == EK::FileEnd) {
                auto end = event.ArgumentAs<ServiceFileEndEventArgument>();
                if (end && end->TaskId == task->TaskId && end->IsInfected) {
                    infected = true;
                    EXPECT_EQ(end->Action, 4) << "an action was taken";
                    EXPECT_TRUE(end->QuarantineId.empty());
                }
            }
            if (event.Kind != EK::TaskEnd) return false;
            auto end = event.ArgumentAs<ServiceScanTaskEndArgument>();
            return end && end->TaskId == task->TaskId;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(infected);
}

// ---- The test, as root ---------------------------------------------------------------------

class PeerRightsTest : public DispatcherTestWithSignatures {
  protected:
    PeerRightsTest() : DispatcherTestWithSignatures(VELNOR_DEFAULT_SIGNATURES) {}

    void BeforeServiceStart() override {
        DispatcherTestWithSignatures::BeforeServiceStart();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Database().c_str(), &db), SQLITE_OK);
        const std::string sql =
            std::string("INSERT INTO GlobalSettings (Key, Value) VALUES ('adminGroup', '") +
            kAdminGroup + "')";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    void SetUp() override {
        DispatcherTestWithSignatures::SetUp();
        if (HasFatalFailure()) return;
        const group* admins = ::getgrnam(kAdminGroup);
        ASSERT_NE(admins, nullptr);
        adminGid_ = admins->gr_gid;
        // Root's: a folder only root enters, one every user reads, one nobody else writes.
        Folder("secret", 0, 0, 0700);
        Folder("shared", 0, 0, 0755);
        Folder("rootowned", 0, 0, 0755);
        Folder("home", kNobody, adminGid_, 0755);
        File("secret/root-only.bin", std::string(kTestFile), 0, 0, 0600);
        File("shared/readable.com", std::string(kTestFile), 0, 0, 0644);
        File("home/evil.com", std::string(kTestFile), kNobody, adminGid_, 0644);
        fs::copy_file("/usr/bin/sleep", root_ + "/home/tool");
        Own("home/tool", kNobody, adminGid_, 0755);
        fs::copy_file("/usr/bin/sleep", root_ + "/secret/rootsleep");
        Own("secret/rootsleep", 0, 0, 0755);
    }

    void Folder(const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
        user_roles::MakeFolder(root_, name, uid, gid, mode);
    }
    void File(const std::string& name, const std::string& content, uid_t uid, gid_t gid,
              mode_t mode) {
        user_roles::MakeFile(root_, name, content, uid, gid, mode);
    }
    void Own(const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
        user_roles::Own(root_, name, uid, gid, mode);
    }
    // Runs the role's test in a copy of this program as uid 65534 with group gid.
    int RunRole(const std::string& role, gid_t gid, const std::string& forged = {}) {
        testing_support::SpawnOptions options;
        options.environment = {{kRootVariable, root_}, {kForgedVariable, forged}};
        options.uid = kNobody;
        options.gid = gid;
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        return testing_support::Spawn({self, "--gtest_filter=" + role + ".*"}, options).Wait();
    }
    std::string Item(const std::u16string& id) {
        return Count("Quarantine WHERE Id = '" + platform::ToUtf8(id) + "'");
    }
    std::string Archive(const std::u16string& id) const {
        return root_ + "/var/lib/VELNOR/Granite/Quarantine/" + platform::ToUtf8(id) + "kqf.7z";
    }

    gid_t adminGid_ = 0;
};

TEST_F(PeerRightsTest, AnAdministratorIsNotRootAndNoHashItSendsEndsAProcess) {
    const std::string netFilter = root_ + "/run/velnor/drivers/vnetflt.ready";
    pid_t filter = 0;
    std::ifstream(netFilter) >> filter;
    ASSERT_GT(filter, 0);
    testing_support::SpawnOptions quiet;
    quiet.output = "/dev/null";
    const pid_t rootSleep = testing_support::Spawn({root_ + "/secret/rootsleep", "120"}, quiet).Release();
    ASSERT_GT(rootSleep, 0);

    // The forged hash is the network filter's program's: it was ended on that word before.
    EXPECT_EQ(RunRole("PeerRightsAdministrator", adminGid_, Md5Of(kBin + "/vnetflt")), 0);

    // Root's files stayed, without an archive or a row.
    EXPECT_EQ(Read(root_ + "/secret/root-only.bin"), kTestFile);
    EXPECT_EQ(Read(root_ + "/shared/readable.com"), kTestFile);
    for (const std::u16string& id : {kSecretId, kSharedId}) {
        EXPECT_EQ(Item(id), "0");
        EXPECT_FALSE(fs::exists(Archive(id)));
    }
    EXPECT_NE(ServiceLog().find("Quarantine of " + root_ +
                                "/shared/readable.com not taken: uid 65534 may not remove it"),
              std::string::npos)
        << ServiceLog();
    // Its own: the program stays quarantined, the restored item is out of quarantine, and
    // nothing reached root's folder.
    EXPECT_EQ(Item(kToolId), "1");
    EXPECT_EQ(Item(kForgedId), "0");
    EXPECT_EQ(CountEntries(root_ + "/rootowned"), 0);
    // Root's process running the same program, and the daemons, live on.
    EXPECT_FALSE(Ended(rootSleep)) << "root's process was ended";
    EXPECT_EQ(::kill(filter, 0), 0) << "the network filter was ended";
    EXPECT_EQ(::kill(ServicePid(), 0), 0);
    ::kill(rootSleep, SIGKILL);
    ::waitpid(rootSleep, nullptr, 0);
}

TEST_F(PeerRightsTest, AnOrdinaryUsersRequestsAndScansMoveNothingOfRoots) {
    EXPECT_EQ(RunRole("PeerRightsUser", kNobody), 0);
    EXPECT_EQ(Read(root_ + "/shared/readable.com"), kTestFile);
    EXPECT_EQ(Count("Quarantine"), "0");
    const std::string log = ServiceLog();
    EXPECT_NE(log.find("Request 15 refused: uid 65534"), std::string::npos) << log;
    EXPECT_NE(log.find("Request 11 refused: uid 65534"), std::string::npos) << log;
    EXPECT_NE(log.find("scan path \"etc/hostname\" is not absolute"), std::string::npos) << log;
    EXPECT_NE(log.find("Quarantine of " + root_ + "/shared/readable.com not taken"),
              std::string::npos)
        << log;
}

}  // namespace
