#include "setup/uninstaller.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "ipc/pipe.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

TEST(Uninstaller, OptionValues) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Uninstaller::GetOptionValue(V{"--fromService", "true"}, "--fromService"), "true");
    EXPECT_EQ(Uninstaller::GetOptionValue(V{"--fromService", "TRUE"}, "--fromService"), "TRUE");
    EXPECT_EQ(Uninstaller::GetOptionValue(V{"x", "--fromService"}, "--fromService"), "");
    EXPECT_EQ(Uninstaller::GetOptionValue(V{"--password", "-", "--password", "b"}, "--password"), "-");
}

TEST(Uninstaller, PasswordMessageAndReplyKinds) {
    std::vector<uint8_t> message = Uninstaller::VerifyPasswordMessage(u"abc");
    EXPECT_EQ(message, (std::vector<uint8_t>{107, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0}));
    const struct {
        std::vector<uint8_t> reply;
        std::optional<bool> expected;
    } cases[] = {
        {{41, 0, 0, 0, 1}, true},
        {{41, 0, 0, 0, 0}, false},
        {{41, 0, 0, 0, 2, 9, 9}, true},
        {{39, 0, 0, 0, 1}, std::nullopt},  // another request's answer is no confirmation
        {{41, 0, 0, 0}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Uninstaller::ReadVerifyPasswordReply(c.reply.data(), c.reply.size()), c.expected);
    }
}

// A stand-in service on a private root that answers one request with `reply`.
class FakeService {
  public:
    FakeService(const std::string& root, std::vector<uint8_t> reply) : reply_(std::move(reply)) {
        ::setenv("VELNOR_ROOT", root.c_str(), 1);
        fs::create_directories(root + "/run/velnor");
        server_ = std::make_unique<Kestrin::Pipe>(u"\\\\.\\pipe\\velnor", Kestrin::Pipe::ServerEnd, 3);
        EXPECT_TRUE(server_->Create());
        thread_ = std::thread([this] {
            if (!server_->WaitForConnection()) return;
            SerializedObject request = server_->ReadMessage();
            received_.assign(request.Data(), request.Data() + request.Length());
            server_->WriteMessage(SerializedObject(reply_.data(), reply_.size()));
        });
    }
    ~FakeService() {
        thread_.join();
        server_.reset();
        ::unsetenv("VELNOR_ROOT");
    }
    const std::vector<uint8_t>& Received() const { return received_; }

  private:
    std::vector<uint8_t> reply_, received_;
    std::unique_ptr<Kestrin::Pipe> server_;
    std::thread thread_;
};

TEST(Uninstaller, PasswordCheckWithTheService) {
    const struct {
        std::vector<uint8_t> reply;
        bool flagBefore;
        Uninstaller::PasswordCheck check;
        bool flagAfter;
    } cases[] = {
        {{41, 0, 0, 0, 1}, false, Uninstaller::PasswordCheck::Accepted, true},
        {{41, 0, 0, 0, 0}, true, Uninstaller::PasswordCheck::Refused, false},
        {{39, 0, 0, 0, 1}, false, Uninstaller::PasswordCheck::NoAnswer, false},
        {{}, true, Uninstaller::PasswordCheck::NoAnswer, true},
    };
    for (const auto& c : cases) {
        TempFolder root;
        bool flag = c.flagBefore;
        Uninstaller::PasswordCheck check;
        {
            FakeService service(root.Path(), c.reply);
            check = Uninstaller::VerifyPassword(u"pw", flag);
            // The request is written whole before the reply is read.
        }
        EXPECT_EQ(check, c.check);
        EXPECT_EQ(flag, c.flagAfter);
    }
}

TEST(Uninstaller, DeleteFolderFollowsNoLinkAndNeverWidens) {
    TempFolder temp;
    const std::string outside = temp.WriteFile("outside/keep.txt", "keep");
    temp.WriteFile("suite/a/b/file", "x");
    fs::create_symlink(temp.Join("outside"), temp.Join("suite/a/link"));
    fs::create_symlink(temp.Join("outside/keep.txt"), temp.Join("suite/filelink"));
    fs::create_directory_symlink(temp.Join("outside"), temp.Join("linked"));
    std::ostringstream out;

    // A path through a link, a link itself, and paths that are not plain are refused.
    for (const std::string& refused : {temp.Join("linked"), temp.Join("linked/."), temp.Join("suite/../outside"),
                                       std::string(""), std::string("/"), std::string("relative/x"),
                                       temp.Join("suite/")}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(Uninstaller::DeleteFolder(refused, out), -1);
    }
    EXPECT_EQ(Uninstaller::DeleteFolder(temp.Join("suite"), out), 0) << out.str();
    EXPECT_FALSE(fs::exists(temp.Join("suite")));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(Uninstaller::DeleteFolder(temp.Join("suite"), out), 0);  // gone is done
}

TEST(Uninstaller, DeleteFolderStaysOnItsFileSystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    TempFolder temp;
    temp.WriteFile("suite/mounted/.keep", "");
    // The child runs the code under test without an exec: safe only from a single thread.
    pid_t child = testing_support::ForkSingleThreaded();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        // A private mount namespace: the tmpfs is seen only by this child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", temp.Join("suite/mounted").c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(10);
        temp.WriteFile("suite/mounted/inside", "x");
        std::ostringstream out;
        bool refusedMount = Uninstaller::DeleteFolder(temp.Join("suite/mounted"), out) == -1;
        bool keptInside = Uninstaller::DeleteFolder(temp.Join("suite"), out) == -1 &&
                          fs::exists(temp.Join("suite/mounted/inside"));
        _exit(refusedMount && keptInside ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

TEST(Uninstaller, ProductFoldersAreTheSuitesOnly) {
    TempFolder root;
    ::setenv("VELNOR_ROOT", root.Path().c_str(), 1);
    root.WriteFile("opt/VELNOR/Granite/Velnor.Gui", "x");
    root.WriteFile("var/lib/VELNOR/Granite/Velnor.db", "x");
    root.WriteFile("var/lib/VELNOR/Obsidian/Velnor.db", "another edition's");
    root.WriteFile("etc/VELNOR/registry/Software/VELNOR/Granite/value", "x");
    root.WriteFile("var/lib/VELNOR/registry/HKLM/Software/VELNOR/Granite/Silence/HiddenMode", "");
    root.WriteFile("run/velnor/drivers/vnetflt.ready", "1");
    root.WriteFile("var/log/velnor/VelnorService.log", "x");
    root.WriteFile("etc/xdg/autostart/velnor-tray.desktop", "x");
    root.WriteFile("etc/xdg/autostart/other.desktop", "kept");
    root.WriteFile("usr/share/nemo/actions/velnor-scan.nemo_action", "x");
    std::ostringstream out;

    // No edition known: the data folders stay, whatever else goes.
    EXPECT_EQ(Uninstaller::DeleteProductFolders("", "", out), 0) << out.str();
    EXPECT_TRUE(fs::exists(root.Join("var/lib/VELNOR/Granite/Velnor.db")));
    EXPECT_TRUE(fs::exists(root.Join("opt/VELNOR/Granite/Velnor.Gui")));
    EXPECT_NE(out.str().find("are kept"), std::string::npos);

    EXPECT_EQ(Uninstaller::DeleteProductFolders(root.Join("opt/VELNOR/Granite"), "Granite", out), 0) << out.str();
    for (const char* gone : {"opt/VELNOR", "var/lib/VELNOR/Granite", "var/lib/VELNOR/registry", "etc/VELNOR",
                             "run/velnor", "var/log/velnor",
                             "etc/xdg/autostart/velnor-tray.desktop", "usr/share/nemo/actions/velnor-scan.nemo_action"}) {
        EXPECT_FALSE(fs::exists(root.Join(gone))) << gone;
    }
    EXPECT_TRUE(fs::exists(root.Join("var/lib/VELNOR/Obsidian/Velnor.db")));
    EXPECT_TRUE(fs::exists(root.Join("etc/xdg/autostart/other.desktop")));
    // A folder outside the install root is no install folder, whatever its name.
    root.WriteFile("elsewhere/Granite/file", "kept");
    EXPECT_EQ(Uninstaller::DeleteProductFolders(root.Join("elsewhere/Granite"), "Granite", out), 0);
    EXPECT_TRUE(fs::exists(root.Join("elsewhere/Granite/file")));
    ::unsetenv("VELNOR_ROOT");
}

}  // namespace
