// What a restore and an action on a detected file may touch through the running service.
// A restore in place (requests 10 and 12) asked by an administrator who is not root walks no
// link and writes only as the owner of the file the item was; a restore to a folder (request
// 11) by such an administrator takes back only its own items; a file swapped for a copy of
// a program root runs, between the scan's open and the action, is neither packed nor the
// hash that ends root's process.
//
// The administrator (uid 4242, the admin group as its group) is a copy of this program run
// through Spawn; the test itself, as root, prepares the files and judges what moved.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "support/service_session.h"

namespace {

using namespace service_session;

constexpr uid_t kAdmin = 4242;      // not root, and a member of the admin group below
constexpr gid_t kAdminGroup = 100;  // "users", named the admin group by the test
constexpr uid_t kNobody = 65534;
constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// What the administrator's copy asks: request kinds ("10,12" or "11"), item Ids, and the
// folder of request 11.
constexpr const char* kKinds = "VELNOR_RIGHTS_KINDS";
constexpr const char* kIds = "VELNOR_RIGHTS_IDS";
constexpr const char* kLocation = "VELNOR_RIGHTS_LOCATION";

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Md5Of(const std::string& path) {
    std::string text;
    if (FILE* pipe = ::popen(("md5sum '" + path + "'").c_str(), "r")) {
        char buffer[64] = {};
        if (std::fread(buffer, 1, 32, pipe) == 32) text.assign(buffer, 32);
        ::pclose(pipe);
    }
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
    return parts;
}

// ---- The administrator's side: run only in the copies the tests start -----------------------

TEST(AdministratorSide, AsksForRestores) {
    const char* root = std::getenv(kOtherUserRoot);
    if (root == nullptr) GTEST_SKIP() << "run by QuarantineRightsTest as another user";
    ASSERT_EQ(::getuid(), kAdmin);
    ::setenv("VELNOR_ROOT", root, 1);
    Client client(false);
    ASSERT_TRUE(client.Connect());
    std::vector<std::u16string> ids;
    for (const std::string& id : Split(std::getenv(kIds))) ids.push_back(platform::FromUtf8(id));
    for (const std::string& kind : Split(std::getenv(kKinds))) {
        SCOPED_TRACE(kind);
        if (kind == "11") {
            ServiceQuarantineRestoreLocationRequest restore;
            restore.Ids.assign(ids.begin(), ids.end());
            restore.Location = platform::FromUtf8(std::getenv(kLocation));
            ASSERT_TRUE(client.Ask(With<RK::RestoreQuarantineItemToLocation>(restore)));
        } else {
            ServiceIdListActionRequest restore;
            restore.Ids = ids;
            ASSERT_TRUE(client.Ask(kind == "10" ? With<RK::RestoreQuarantineItems>(restore)
                                                : With<RK::RestoreQuarantineItemsEx>(restore)));
        }
    }
}

// ---- The test, as root ---------------------------------------------------------------------

class QuarantineRightsTest : public DispatcherTestWithSignatures {
  protected:
    QuarantineRightsTest() : DispatcherTestWithSignatures(VELNOR_DEFAULT_SIGNATURES) {}

    void BeforeServiceStart() override {
        DispatcherTestWithSignatures::BeforeServiceStart();
        ASSERT_TRUE(host_test::InsertGlobalSetting(Database(), "adminGroup", "users"));
    }

    // root_/name, made with its owner and mode.
    std::string Folder(const std::string& name, uid_t uid, mode_t mode) {
        const std::string path = root_ + "/" + name;
        fs::create_directories(path);
        EXPECT_EQ(::chown(path.c_str(), uid, uid == kAdmin ? kAdminGroup : uid), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        return path;
    }
    std::string File(const std::string& name, std::string_view content, uid_t uid, mode_t mode) {
        const std::string path = root_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        EXPECT_EQ(::chown(path.c_str(), uid, uid == kAdmin ? kAdminGroup : uid), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        return path;
    }

    // Root quarantines the files through request 15; returns once the originals are gone.
    void QuarantineAsRoot(const std::vector<std::pair<std::string, std::string>>& items) {
        Client client(false);
        ASSERT_TRUE(client.Connect());
        ServiceQuarantineData files;
        for (const auto& [id, path] : items) {
            Quarantine record;
            record.Id = platform::FromUtf8(id);
            record.Name = platform::FromUtf8(path);
            record.Reason = u"EICAR-Test-File";
            files.Items.push_back(record);
        }
        ASSERT_TRUE(client.Ask(With<RK::QuarantineFiles>(files)));
        for (const auto& [id, path] : items) {
            ASSERT_TRUE(Eventually([&] { return !fs::exists(path); }, std::chrono::seconds(30)))
                << path << " was not quarantined";
            ASSERT_TRUE(Quarantined(id));
        }
    }

    // The administrator's copy asks for the restores; its exit status.
    int AdministratorAsks(const std::string& kinds, const std::vector<std::string>& ids,
                          const std::string& location = {}) {
        std::string joined;
        for (const std::string& id : ids) joined += (joined.empty() ? "" : ",") + id;
        testing_support::SpawnOptions options;
        options.environment = {
            {kOtherUserRoot, root_}, {kKinds, kinds}, {kIds, joined}, {kLocation, location}};
        options.uid = kAdmin;
        options.gid = kAdminGroup;
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        return testing_support::Spawn({self, "--gtest_filter=AdministratorSide.AsksForRestores"},
                                      options)
            .Wait();
    }

    bool Quarantined(const std::string& id) {
        return Count("Quarantine WHERE Id = '" + id + "'") == "1" &&
               fs::exists(root_ + "/var/lib/VELNOR/Granite/Quarantine/" + id + "kqf.7z");
    }
    bool Logged(const std::string& text) {
        return ServiceLog().find(text) != std::string::npos;
    }
};

TEST_F(QuarantineRightsTest, ARestoreInPlaceWalksNoLinkAndWritesAsTheFilesOwner) {
    const std::string rootOnly = Folder("rootdir", 0, 0700);
    // The administrator's own item, and an ordinary user's it is asked to put back.
    struct Item {
        uid_t owner;
        std::string id, tree, original;
    };
    std::vector<Item> items = {{kAdmin, "2a000000-0000-4000-8000-000000000001"},
                               {kNobody, "2b000000-0000-4000-8000-000000000002"}};
    std::vector<std::string> ids;
    for (Item& item : items) {
        const std::string name = "tree-" + std::to_string(item.owner);
        item.tree = Folder(name, item.owner, 0755);
        Folder(name + "/L", item.owner, 0755);
        Folder(name + "/L/sub", item.owner, 0755);
        item.original = File(name + "/L/sub/planted.txt", kTestFile, item.owner, 0640);
        ids.push_back(item.id);
    }
    QuarantineAsRoot({{items[0].id, items[0].original}, {items[1].id, items[1].original}});

    // L becomes a link to the root-only folder: no restore writes through it, nor makes
    // `sub` in it.
    for (const Item& item : items) {
        fs::remove_all(item.tree + "/L");
        fs::create_directory_symlink(rootOnly, item.tree + "/L");
    }
    EXPECT_EQ(AdministratorAsks("10,12", ids), 0);
    EXPECT_EQ(CountEntries(rootOnly), 0) << "a restore wrote into the root-only folder";
    for (const Item& item : items) {
        EXPECT_TRUE(Quarantined(item.id)) << item.id;
        EXPECT_TRUE(Logged("Restore of " + item.id + " failed: " + item.tree +
                           "/L/sub cannot be opened: a symbolic link is on the way"))
            << ServiceLog();
    }

    // A real folder again, without `sub`: each item comes back as its owner's, `sub` made
    // by that owner, with the file's own mode.
    for (const Item& item : items) {
        fs::remove(item.tree + "/L");
        Folder("tree-" + std::to_string(item.owner) + "/L", item.owner, 0755);
    }
    EXPECT_EQ(AdministratorAsks("10", ids), 0);
    for (const Item& item : items) {
        SCOPED_TRACE(item.owner);
        EXPECT_EQ(Read(item.original), kTestFile);
        struct stat file {}, sub {};
        ASSERT_EQ(::stat(item.original.c_str(), &file), 0);
        ASSERT_EQ(::stat((item.tree + "/L/sub").c_str(), &sub), 0);
        EXPECT_EQ(file.st_uid, item.owner);
        EXPECT_EQ(file.st_mode & 07777, 0640u);
        EXPECT_EQ(sub.st_uid, item.owner) << "root made the owner's folder";
        EXPECT_FALSE(Quarantined(item.id));
        EXPECT_TRUE(Logged("Restored " + item.id + " as " + item.original + " with the rights of uid " +
                           std::to_string(item.owner) + ", asked by uid " + std::to_string(kAdmin)))
            << ServiceLog();
    }
}

TEST_F(QuarantineRightsTest, AnAdministratorRestoresToAFolderOnlyItsOwnItems) {
    Folder("rootdir", 0, 0700);
    Folder("home-65534", kNobody, 0700);
    const std::string home = Folder("home-4242", kAdmin, 0755);
    const std::string roots = "3a000000-0000-4000-8000-000000000001";
    const std::string others = "3b000000-0000-4000-8000-000000000002";
    const std::string own = "3c000000-0000-4000-8000-000000000003";
    QuarantineAsRoot({{roots, File("rootdir/secret.com", kTestFile, 0, 0600)},
                      {others, File("home-65534/theirs.com", kTestFile, kNobody, 0644)},
                      {own, File("home-4242/mine.com", kTestFile, kAdmin, 0644)}});

    EXPECT_EQ(AdministratorAsks("11", {roots, others, own}, home + "/back"), 0);
    // Its own item alone came back, its own.
    EXPECT_EQ(CountEntries(home + "/back"), 1);
    EXPECT_EQ(Read(home + "/back/mine.com"), kTestFile);
    struct stat restored {};
    ASSERT_EQ(::stat((home + "/back/mine.com").c_str(), &restored), 0);
    EXPECT_EQ(restored.st_uid, kAdmin);
    EXPECT_FALSE(Quarantined(own));
    EXPECT_TRUE(Quarantined(roots));
    EXPECT_TRUE(Quarantined(others));
    EXPECT_TRUE(Logged("Restore of " + roots + " refused: uid 4242 did not own its file (uid 0)"))
        << ServiceLog();
    EXPECT_TRUE(Logged("Restore of " + others +
                       " refused: uid 4242 did not own its file (uid 65534)"))
        << ServiceLog();
}

// Root scans a file of the administrator's folder; as the scan opens it, the file trades
// places (renameat2 RENAME_EXCHANGE) with the administrator's copy of a program root runs.
TEST_F(QuarantineRightsTest, ASwapBetweenDetectionAndActionPacksTheDetectedFileAndEndsNoProcessOfRoot) {
    const std::string home = Folder("home-4242", kAdmin, 0755);
    Folder("rootdir", 0, 0700);
    // A program of this test's own, so that no other sleep of the machine shares its hash.
    const std::string program = root_ + "/rootdir/rootsleep";
    fs::copy_file("/usr/bin/sleep", program);
    std::ofstream(program, std::ios::app | std::ios::binary) << "velnor-test " << root_ << '\n';
    const std::string copy = root_ + "/home-4242/tool";
    fs::copy_file(program, copy);
    ::chown(copy.c_str(), kAdmin, kAdminGroup);
    testing_support::SpawnOptions quiet;
    quiet.output = "/dev/null";
    testing_support::Process rootsProcess = testing_support::Spawn({program, "300"}, quiet);
    ASSERT_GT(rootsProcess.Pid(), 0);

    // A detection large enough that the engine is still reading it when the swap is made.
    const std::string detected = home + "/big.com";
    {
        std::ofstream out(detected, std::ios::binary);
        out << kTestFile;
        std::vector<char> block(1 << 20);
        uint64_t state = 0x9e3779b97f4a7c15u;
        for (int i = 0; i < 32; ++i) {
            for (char& c : block) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                c = static_cast<char>(state);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ::chown(detected.c_str(), kAdmin, kAdminGroup);
    const std::string detectedMd5 = Md5Of(detected);
    const uintmax_t detectedSize = fs::file_size(detected);

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, detected.c_str(), IN_OPEN), 0);
    bool swapped = false;
    std::thread swapper([&] {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 60'000) != 1) return;
        swapped = ::renameat2(AT_FDCWD, detected.c_str(), AT_FDCWD, copy.c_str(),
                              RENAME_EXCHANGE) == 0;
    });
    Client client;
    ASSERT_TRUE(client.Connect());
    ServiceScanFilesRequest scan;
    scan.Paths = {platform::FromUtf8(detected)};
    auto task = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(scan));
    ASSERT_TRUE(task && task->TaskId != 0);
    std::string quarantineId;
    client.EventsUntil(
        [&](const ServiceEvent& event) {
            if (event.Kind == EK::FileEnd) {
                auto end = event.ArgumentAs<ServiceFileEndEventArgument>();
                if (end->TaskId == task->TaskId && end->IsInfected) {
                    quarantineId = platform::ToUtf8(end->QuarantineId);
                }
            }
            if (event.Kind != EK::TaskEnd) return false;
            return event.ArgumentAs<ServiceScanTaskEndArgument>()->TaskId == task->TaskId;
        },
        std::chrono::seconds(120));
    swapper.join();
    ::close(watch);
    ASSERT_TRUE(swapped) << "the swap was not made";
    ASSERT_FALSE(quarantineId.empty()) << "the detection was not quarantined\n" << ServiceLog();
    // The action is over once the path is deleted, or its deletion given up because the path
    // names another file.
    EXPECT_TRUE(Eventually(
        [&] { return Logged("Not deleting " + detected + ": another file") || !fs::exists(detected); },
        std::chrono::seconds(30)));

    // The item is the file the engine judged, now named `tool`; the program copy standing
    // at the scanned path stays, and so does root's process running that program.
    EXPECT_EQ(QueryText(Database(), "SELECT MD5Hash FROM Quarantine WHERE Id = '" + quarantineId + "'"),
              detectedMd5);
    EXPECT_EQ(QueryText(Database(), "SELECT Size FROM Quarantine WHERE Id = '" + quarantineId + "'"),
              std::to_string(detectedSize));
    EXPECT_EQ(Md5Of(copy), detectedMd5);
    EXPECT_EQ(Read(detected), Read(program));
    EXPECT_EQ(::waitpid(rootsProcess.Pid(), nullptr, WNOHANG), 0) << "root's process was ended";
}

}  // namespace
