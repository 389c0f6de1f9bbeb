// Quarantine over the service's sockets: files packed by request 15 into their archives,
// restored by requests 10, 11 and 12 byte for byte, Ids that are no GUID text writing and
// deleting nothing outside the Quarantine folder, and the service killed while it packs or
// restores, then started again, losing no file.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "ipc/testing/service_session.h"

namespace {

using namespace service_session;

constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

class QuarantineRequests : public DispatcherTest {
  protected:
    std::string Folder() const { return root_ + "/var/lib/VELNOR/Granite/Quarantine"; }
    std::string Archive(const std::string& id) const { return Folder() + "/" + id + "kqf.7z"; }

    // A detected file with its own mode and modification time.
    std::string Plant(const std::string& name, mode_t mode, time_t modified) {
        const std::string path = root_ + "/home/" + name;
        fs::create_directories(root_ + "/home");
        std::ofstream(path, std::ios::binary) << kTestFile;
        ::chmod(path.c_str(), mode);
        timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    }
    static Quarantine Record(const std::string& id, const std::string& path) {
        Quarantine record;
        record.Id = platform::FromUtf8(id);
        record.Name = platform::FromUtf8(path);
        record.Reason = u"EICAR-Test-File";
        record.IsSigned = true;
        return record;
    }
    void ExpectRestored(const std::string& path, mode_t mode, time_t modified) {
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kTestFile) << path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
        EXPECT_EQ(st.st_mtim.tv_sec, modified) << path;
    }
    // Stops the service and starts it again, made to kill itself at the quarantine step
    // crashAt when one is named.
    void Restart(const char* crashAt) {
        if (runner_ > 0) {
            ::kill(runner_, SIGTERM);
            WaitServiceEnded();
        }
        if (crashAt != nullptr) ::setenv("VELNOR_QUARANTINE_CRASH_AT", crashAt, 1);
        StartService();
        ::unsetenv("VELNOR_QUARANTINE_CRASH_AT");
    }
    bool HasRow(const std::string& id) {
        return Count("Quarantine WHERE Id = '" + id + "'") == "1";
    }
    // What a crash must leave: the file where it was, or its archive with its row.
    void ExpectKept(const std::string& path, const std::string& id) {
        std::ifstream in(path, std::ios::binary);
        const bool original = in && std::string(std::istreambuf_iterator<char>(in), {}) == kTestFile;
        EXPECT_TRUE(original || (fs::exists(Archive(id)) && HasRow(id))) << path;
    }
    void Execute(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Database().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
};

TEST_F(QuarantineRequests, PackedFilesComeBackByEveryRestoreRequest) {
    Client client;
    ASSERT_TRUE(client.Connect());
    const std::string a = "0a000000-0000-4000-8000-000000000001";
    const std::string b = "0b000000-0000-4000-8000-000000000002";
    const std::string c = "0c000000-0000-4000-8000-000000000003";
    const std::string pathA = Plant("a.com", 0640, 1'400'000'000);
    const std::string pathB = Plant("b.com", 0755, 1'500'000'000);
    const std::string pathC = Plant("c.com", 0600, 1'600'000'000);
    ServiceQuarantineData files;
    files.Items = {Record(a, pathA), Record(b, pathB), Record(c, pathC)};
    files.RefreshList = true;
    ASSERT_TRUE(client.Ask(With<RK::QuarantineFiles>(files)));
    ASSERT_TRUE(Eventually([&] { return !fs::exists(pathA) && !fs::exists(pathB) && !fs::exists(pathC); },
                           std::chrono::seconds(30)))
        << "the originals were not deleted";
    EXPECT_EQ(Count("Quarantine"), "3");
    std::string listing = Output("7z l -slt '" + Archive(a) + "' 2>&1");
    EXPECT_NE(listing.find("7zAES"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Path = /a.com"), std::string::npos) << listing;

    ServiceIdListActionRequest first;
    first.Ids = {platform::FromUtf8(a)};
    ASSERT_TRUE(client.Ask(With<RK::RestoreQuarantineItems>(first)));
    ExpectRestored(pathA, 0640, 1'400'000'000);
    ServiceIdListActionRequest second;
    second.Ids = {platform::FromUtf8(b), u"0d000000-0000-4000-8000-00000000dead"};
    ASSERT_TRUE(client.Ask(With<RK::RestoreQuarantineItemsEx>(second)));
    ExpectRestored(pathB, 0755, 1'500'000'000);
    ServiceQuarantineRestoreLocationRequest third;
    third.Ids = {platform::FromUtf8(c)};
    third.Location = platform::FromUtf8(root_ + "/elsewhere");
    third.RefreshList = true;
    // Another file where the item would go: nothing is restored, and the exclusion stored
    // before the file was to appear is taken back.
    fs::create_directories(root_ + "/elsewhere");
    std::ofstream(root_ + "/elsewhere/c.com") << "another file";
    ASSERT_TRUE(client.Ask(With<RK::RestoreQuarantineItemToLocation>(third)));
    EXPECT_EQ(Count("Quarantine"), "1");
    EXPECT_EQ(Count("WhiteList WHERE FileName LIKE '%/c.com'"), "0");
    fs::remove(root_ + "/elsewhere/c.com");
    ASSERT_TRUE(client.Ask(With<RK::RestoreQuarantineItemToLocation>(third)));
    ExpectRestored(root_ + "/elsewhere/c.com", 0600, 1'600'000'000);

    EXPECT_EQ(Count("Quarantine"), "0");
    EXPECT_EQ(CountEntries(Folder()), 0);
    // One exclusion per restored item: kinds 10 and 11 add them as 2, kind 12 as 0, each a
    // restore's (that path holding that content only).
    EXPECT_EQ(QueryText(Database(), "SELECT COUNT(*) FROM WhiteList WHERE WayOfAdding=2 AND Kind=1"),
              "2");
    EXPECT_EQ(QueryText(Database(), "SELECT COUNT(*) FROM WhiteList WHERE WayOfAdding=0 AND Kind=1"),
              "1");
    EXPECT_EQ(QueryText(Database(), "SELECT COUNT(*) FROM WhiteList"), "3");
}

TEST_F(QuarantineRequests, IdsWithParentStepsTouchNothingOutsideTheFolder) {
    Client client;
    ASSERT_TRUE(client.Connect());
    const std::string data = root_ + "/var/lib/VELNOR/Granite";
    const std::string path = Plant("d.com", 0644, 1'400'000'000);
    ServiceQuarantineData files;
    files.Items = {Record("../escape", path)};
    ASSERT_TRUE(client.Ask(With<RK::QuarantineFiles>(files)));
    // The reply comes after the packing: nothing was made, the file stays.
    EXPECT_FALSE(fs::exists(data + "/escapekqf.7z"));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(Count("Quarantine"), "0");

    // A row stored by an older service under such an Id loses only itself.
    const std::string victim = data + "/victimkqf.7z";
    std::ofstream(victim) << "keep";
    Execute("INSERT INTO Quarantine (Id, Name, Reason, Date, Size) VALUES ('../victim', '/x', 'r', 1, 1)");
    ServiceIdListActionRequest remove;
    remove.Ids = {u"../victim"};
    ASSERT_TRUE(client.Ask(With<RK::DeleteQuarantineItems>(remove)));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_EQ(Count("Quarantine"), "0");
}

TEST_F(QuarantineRequests, WithQuarantineOffAFileStaysWhereItIs) {
    Client client;
    ASSERT_TRUE(client.Connect());
    const std::string id = "0e000000-0000-4000-8000-000000000001";
    const std::string path = Plant("kept.com", 0644, 1'400'000'000);
    ServiceQuarantineData files;
    files.Items = {Record(id, path)};
    ASSERT_TRUE(client.Ask(Simple(RK::DisableQuarantine)));
    ASSERT_TRUE(client.Ask(With<RK::QuarantineFiles>(files)));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(Archive(id)));
    EXPECT_EQ(Count("Quarantine"), "0");
    ASSERT_TRUE(client.Ask(Simple(RK::EnableQuarantine)));
    ASSERT_TRUE(client.Ask(With<RK::QuarantineFiles>(files)));
    EXPECT_TRUE(fs::exists(Archive(id)));
    EXPECT_TRUE(Eventually([&] { return !fs::exists(path); }, std::chrono::seconds(30)));
}

TEST_F(QuarantineRequests, KilledWhilePackingOrRestoringThenRestartedLosesNoFile) {
    // Killed after the archive is in place (before and after its row), before the original
    // is deleted: the restart records the item with its owners and deletes the original.
    int n = 0;
    for (const char* step : {"Renamed", "Recorded"}) {
        SCOPED_TRACE(step);
        const std::string id = "1e000000-0000-4000-8000-00000000000" + std::to_string(++n);
        const std::string path = Plant("crash-" + std::to_string(n) + ".com", 0644, 1'400'000'000);
        // Another user's file in its own folder (where its restore below puts it back).
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((root_ + "/home").c_str(), 65534, 65534), 0);
        Restart(step);
        {
            Client client(false);
            ASSERT_TRUE(client.Connect());
            ServiceQuarantineData files;
            files.Items = {Record(id, path)};
            client.Ask(With<RK::QuarantineFiles>(files));  // no reply: the service is gone
        }
        const int status = WaitServiceEnded();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) << status;
        ExpectKept(path, id);
        Restart(nullptr);
        Client client(false);
        ASSERT_TRUE(client.Connect());
        ASSERT_TRUE(Eventually([&] { return !fs::exists(path); }, std::chrono::seconds(60)))
            << "the restart did not finish the quarantine";
        EXPECT_TRUE(fs::exists(Archive(id)));
        EXPECT_TRUE(HasRow(id));
        // Still the file owner's to list and count.
        EXPECT_EQ(QueryText(Database(), "SELECT FileUid FROM QuarantineOwners WHERE Id = '" + id + "'"),
                  "65534");
    }

    // Killed during a restore, once the file is written and before archive and row go: both
    // are there, and so is the file's exclusion, stored before the file appeared; a second
    // restore completes and keeps that one exclusion.
    const std::string id = "1e000000-0000-4000-8000-000000000001";
    const std::string path = root_ + "/home/crash-1.com";
    Restart("Restoring");
    {
        Client client(false);
        ASSERT_TRUE(client.Connect());
        ServiceIdListActionRequest restore;
        restore.Ids = {platform::FromUtf8(id)};
        client.Ask(With<RK::RestoreQuarantineItems>(restore));
    }
    int status = WaitServiceEnded();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) << status;
    ExpectKept(path, id);
    const std::string excluded = "WhiteList WHERE FileName = '" + path + "' AND Size = " +
                                 std::to_string(kTestFile.size()) + " AND length(MD5Hash) = 32";
    EXPECT_EQ(Count(excluded), "1");
    Restart(nullptr);
    {
        Client client(false);
        ASSERT_TRUE(client.Connect());
        ServiceIdListActionRequest restore;
        restore.Ids = {platform::FromUtf8(id)};
        ASSERT_TRUE(client.Ask(With<RK::RestoreQuarantineItems>(restore)));
    }
    ExpectRestored(path, 0644, 1'400'000'000);
    EXPECT_FALSE(fs::exists(Archive(id)));
    EXPECT_FALSE(HasRow(id));
    EXPECT_EQ(Count("WhiteList WHERE FileName = '" + path + "'"), "1");

    // Killed once the file is back and its archive gone, before its row goes: the restart
    // finishes the restore, so that no item stays listed that has nothing to restore.
    const std::string second = "1e000000-0000-4000-8000-000000000002";
    const std::string secondPath = root_ + "/home/crash-2.com";
    Restart("Restored");
    {
        Client client(false);
        ASSERT_TRUE(client.Connect());
        ServiceIdListActionRequest restore;
        restore.Ids = {platform::FromUtf8(second)};
        client.Ask(With<RK::RestoreQuarantineItems>(restore));
    }
    status = WaitServiceEnded();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) << status;
    EXPECT_FALSE(fs::exists(Archive(second)));
    EXPECT_TRUE(HasRow(second));
    Restart(nullptr);
    {
        Client client(false);
        ASSERT_TRUE(client.Connect());
        // The row, its owner and the line go one after another: all of them are waited for.
        EXPECT_TRUE(Eventually(
            [&] {
                return !HasRow(second) && Count("QuarantineOwners WHERE Id = '" + second + "'") == "0" &&
                       ServiceLog().find("Quarantine start-up removed the item " + second) != std::string::npos;
            },
            std::chrono::seconds(60)))
            << ServiceLog();
    }
    ExpectRestored(secondPath, 0644, 1'400'000'000);

    // Killed while a 1 GiB file is being packed: the file stays as it was, and the restart
    // removes the half-written archive.
    const std::string large = root_ + "/home/large.bin";
    {
        std::ofstream(large, std::ios::binary);
        ASSERT_EQ(::truncate(large.c_str(), 1LL << 30), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(large.c_str(), &before), 0);
    const std::string largeId = "1e000000-0000-4000-8000-0000000000ff";
    const std::string temporary = Folder() + "/." + largeId + "kqf.7z.tmp";
    std::thread asking([&] {
        Client client(false);
        if (!client.Connect()) return;
        ServiceQuarantineData files;
        Quarantine record = Record(largeId, large);
        files.Items = {record};
        client.Ask(With<RK::QuarantineFiles>(files));
    });
    const bool packing = Eventually([&] { return fs::exists(temporary); }, std::chrono::seconds(60));
    const pid_t service = ServicePid();
    if (service > 0) ::kill(service, SIGKILL);
    asking.join();
    ASSERT_TRUE(packing) << "the packing never began";
    status = WaitServiceEnded();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL)
        << "the packing ended before it could be interrupted: " << status;
    struct stat after {};
    ASSERT_EQ(::stat(large.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    Restart(nullptr);
    Client client(false);
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(Eventually([&] { return !fs::exists(temporary); }, std::chrono::seconds(60)));
    EXPECT_FALSE(fs::exists(Archive(largeId)));
    EXPECT_FALSE(HasRow(largeId));
    EXPECT_TRUE(fs::exists(large));
}

}  // namespace
