// Velnor.ShellExtension started as a file manager starts it, beside a stand-in Velnor.Gui
// that writes the arguments it received, NUL-separated, to a file.
#include "velnor/shell/context_menu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"

namespace {

namespace fs = std::filesystem;

using testing_support::ReadWholeFile;

class ContextMenuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velnor-plugins-shell-XXXXXX";
        folder_ = mkdtemp(pattern);
        program_ = folder_ / "bin/Velnor.ShellExtension";
        fs::create_directories(folder_ / "bin");
        fs::create_directories(folder_ / "files");
        fs::copy_file(std::string(VELNOR_BIN_DIR) + "/Velnor.ShellExtension", program_);
        received_ = folder_ / "received";
    }
    void TearDown() override { fs::remove_all(folder_); }

    // The stand-in writes $0 and its arguments, each followed by a NUL, then renames the
    // file into place, so a reader never sees half of it.
    void InstallStandInGui() {
        const fs::path gui = folder_ / "bin/Velnor.Gui";
        const std::string out = received_.string();  // a mkdtemp path: no quotes in it
        std::ofstream(gui) << "#!/bin/sh\n"
                              "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > '"
                           << out << ".tmp'\nmv '" << out << ".tmp' '" << out << "'\n";
        fs::permissions(gui, fs::perms::owner_all);
    }

    // Runs the program in `cwd` with the arguments; its exit status.
    int Run(const std::vector<std::string>& args, const fs::path& cwd) {
        std::vector<std::string> argv{program_};
        argv.insert(argv.end(), args.begin(), args.end());
        testing_support::SpawnOptions options;
        options.workingFolder = cwd;
        return testing_support::Spawn(argv, options).Wait();
    }

    // The arguments the stand-in received, once it has written them.
    std::vector<std::string> Received() {
        testing_support::WaitUntil([&] { return fs::exists(received_); });
        std::vector<std::string> args;
        const std::string bytes = ReadWholeFile(received_);
        for (size_t start = 0; start < bytes.size();) {
            const size_t end = bytes.find('\0', start);
            args.push_back(bytes.substr(start, end - start));
            start = end + 1;
        }
        fs::remove(received_);
        return args;
    }

    // Files and folders whose names a shell or a careless launcher would break, and a root
    // folder; their absolute paths.
    std::vector<std::string> MakeAwkwardFiles() {
        const fs::path files = folder_ / "files";
        std::vector<std::string> paths;
        for (const std::string& name : kAwkwardNames) {
            if (name == "folder with space") {
                fs::create_directory(files / name);
            } else {
                std::ofstream(files / name) << "x";
            }
            paths.push_back((files / name).string());
        }
        paths.push_back("/");  // a root folder stays as it is
        return paths;
    }
    // What the stand-in receives for the paths.
    std::vector<std::string> Expected(const std::vector<std::string>& paths) {
        std::vector<std::string> expected{(folder_ / "bin/Velnor.Gui").string(), "scan"};
        for (const std::string& path : paths) {
            expected.push_back("-path");
            expected.push_back(path);
        }
        return expected;
    }

    static inline const std::vector<std::string> kAwkwardNames = {
        "plain.txt",
        "with space.txt",
        "quote\"double and 'single'",
        "semi;colon & amp",
        "$(touch pwned)`touch pwned2`",
        "pipe|in|name",
        "line\nbreak\r\n",
        std::string("not utf-8 \xff\xfe\x80", 13),
        "-path",
        "--help",
        "back\\slash*?[]",
        " leading and trailing ",
        "folder with space",
    };

    fs::path folder_, program_, received_;
};

TEST_F(ContextMenuTest, AwkwardNamesReachTheGuiExactly) {
    InstallStandInGui();
    const fs::path files = folder_ / "files";
    const std::vector<std::string> paths = MakeAwkwardFiles();
    ASSERT_EQ(Run(paths, folder_), 0);
    EXPECT_EQ(Received(), Expected(paths));
    // Nothing in a name was run by a shell.
    EXPECT_FALSE(fs::exists(folder_ / "pwned"));
    EXPECT_FALSE(fs::exists(folder_ / "pwned2"));

    // Relative names are taken from the current folder.
    ASSERT_EQ(Run({"with space.txt", "pipe|in|name"}, files), 0);
    EXPECT_EQ(Received(), (std::vector<std::string>{(folder_ / "bin/Velnor.Gui").string(), "scan",
                                                    "-path", (files / "with space.txt").string(),
                                                    "-path", (files / "pipe|in|name").string()}));
}

TEST_F(ContextMenuTest, BadCommandLinesAndAMissingGuiStartNothing) {
    struct Case {
        std::vector<std::string> args;
        bool withGui;
        int status;
    } cases[] = {
        {{}, true, 2},
        {{"--"}, true, 2},
        {{"/a", ""}, true, 2},
        {{"/a"}, false, 1},
    };
    for (const Case& c : cases) {
        if (c.withGui) InstallStandInGui();
        else fs::remove(folder_ / "bin/Velnor.Gui");
        EXPECT_EQ(Run(c.args, folder_), c.status) << c.args.size();
        EXPECT_FALSE(fs::exists(received_));
    }
}

// GNOME Files and Thunar, played over the interfaces they take their items through (the
// real Nautilus 4.0 typelib for the extension; Thunar's own quoting, GLib's g_shell_quote,
// and /bin/sh -c for the custom action), hand the same names to the stand-in exactly.
TEST_F(ContextMenuTest, GnomeFilesAndThunarHandAwkwardNamesToTheGui) {
    InstallStandInGui();
    const std::vector<std::string> paths = MakeAwkwardFiles();
    const fs::path actions = std::string(VELNOR_SOURCE_DIR) + "/plugins/shell/actions";
    const std::string harness =
        std::string(VELNOR_SOURCE_DIR) + "/plugins/shell/tests/data/file_manager.py";
    fs::copy_file(actions / Velnor::Shell::kThunarActionFile,
                  folder_ / "bin" / Velnor::Shell::kThunarActionFile);

    // The Thunar action joins the user's own actions, once however often it is added.
    const fs::path uca = folder_ / "config/Thunar/uca.xml";
    fs::create_directories(uca.parent_path());
    const std::string own =
        "<action><name>Open Terminal Here</name><unique-id>1-1</unique-id>"
        "<command>exo-open --launch TerminalEmulator</command><patterns>*</patterns>"
        "<directories/></action>";
    std::ofstream(uca) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n"
                       << own << "\n</actions>\n";
    testing_support::SpawnOptions user;
    user.environment = {{"XDG_CONFIG_HOME", (folder_ / "config").string()}};
    for (int time = 0; time < 2; ++time) {
        EXPECT_EQ(testing_support::Spawn({program_.string(), "--add-thunar-action"}, user).Wait(),
                  0);
    }
    const std::string added = ReadWholeFile(uca);
    EXPECT_NE(added.find(own), std::string::npos) << added;
    size_t count = 0;
    for (size_t at = added.find("velnor-scan-with-granite"); at != std::string::npos;
         at = added.find("velnor-scan-with-granite", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << added;

    // A list of actions that is there but that its user cannot read is not replaced: the
    // addition fails and the list keeps every action.
    const fs::path locked = folder_ / "locked/Thunar/uca.xml";
    fs::create_directories(locked.parent_path());
    std::ofstream(locked) << "<actions>\n" << own << "\n</actions>\n";
    for (const fs::path& path : {folder_, folder_ / "bin", folder_ / "locked", locked.parent_path(), locked}) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    }
    ::chmod(folder_.c_str(), 0755);
    ::chmod(locked.c_str(), 0200);
    testing_support::SpawnOptions stranger;
    stranger.uid = 65534;
    stranger.gid = 65534;
    stranger.environment = {{"XDG_CONFIG_HOME", (folder_ / "locked").string()}};
    EXPECT_NE(testing_support::Spawn({program_.string(), "--add-thunar-action"}, stranger).Wait(), 0);
    ::chmod(locked.c_str(), 0644);
    EXPECT_NE(ReadWholeFile(locked).find(own), std::string::npos) << ReadWholeFile(locked);

    const struct Case {
        std::string fileManager, source;
    } cases[] = {
        {"nautilus", (actions / "velnor-scan-nautilus.py").string()},
        {"thunar", uca.string()},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{"/usr/bin/python3", harness, c.fileManager, c.source,
                                      (folder_ / "bin").string()};
        argv.insert(argv.end(), paths.begin(), paths.end());
        const testing_support::RunResult run = testing_support::RunToEnd(argv);
        ASSERT_EQ(run.status, 0) << c.fileManager << ": " << run.output;
        EXPECT_NE(run.output.find("items: 1\nlabel: Scan with VELNOR Granite\n"), std::string::npos)
            << c.fileManager << ": " << run.output;
        EXPECT_EQ(Received(), Expected(paths)) << c.fileManager;
    }
    EXPECT_FALSE(fs::exists(folder_ / "pwned"));
    EXPECT_FALSE(fs::exists(folder_ / "files/pwned"));

    // GNOME Files shows no item while Velnor.Gui is not installed.
    fs::remove(folder_ / "bin/Velnor.Gui");
    const testing_support::RunResult hidden = testing_support::RunToEnd(
        {"/usr/bin/python3", harness, "nautilus", (actions / "velnor-scan-nautilus.py").string(),
         (folder_ / "bin").string(), paths[0]});
    EXPECT_EQ(hidden.status, 0) << hidden.output;
    EXPECT_NE(hidden.output.find("items: 0\n"), std::string::npos) << hidden.output;
}

// The action files start the installed program with every selected path as an argument of
// its own, and hide their item while Velnor.Gui is not installed.
TEST(ContextMenuActions, ActionFilesNameTheProgramsAndHideWithoutTheGui) {
    const fs::path actions = std::string(VELNOR_SOURCE_DIR) + "/plugins/shell/actions";
    const std::map<std::string, std::string> hidingKey = {
        {"velnor-scan.desktop", "TryExec=/opt/VELNOR/Granite/Velnor.Gui"},
        {"velnor-scan.nemo_action", "Dependencies=/opt/VELNOR/Granite/Velnor.Gui;"},
        {"velnor-scan-caja.desktop", "TryExec=/opt/VELNOR/Granite/Velnor.Gui"},
    };
    for (const auto& [file, key] : hidingKey) {
        const std::string text = ReadWholeFile(actions / file);
        EXPECT_NE(text.find("\n" + key + "\n"), std::string::npos) << file;
        EXPECT_NE(text.find("\nExec=/opt/VELNOR/Granite/Velnor.ShellExtension %F\n"),
                  std::string::npos)
            << file;
        EXPECT_NE(text.find(std::string("\nName=") + Velnor::Shell::kMenuText + "\n"),
                  std::string::npos)
            << file;
    }
}

}  // namespace
