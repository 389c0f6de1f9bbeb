#include "setup/setup_tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

struct SearchCase {
    const char* what;
    std::vector<const char*> folders;  // made in this order under the root
    std::vector<std::pair<const char*, const char*>> links;  // name -> target
    const char* expected;  // relative to the root; "" for none
    int number;
};

TEST(FindEditionFolder, BreadthFirstExactNamesNoLinks) {
    const SearchCase cases[] = {
        {"direct", {"Granite"}, {}, "Granite", 2},
        {"deeper only", {"x/y/Porphyry", "z"}, {}, "x/y/Porphyry", 4},
        {"a direct one beats a deeper one listed before it", {"a/Basalt", "Obsidian"}, {}, "Obsidian", 3},
        {"case matters", {"granite", "GRANITE/x"}, {}, "", 0},
        {"a file of that name is no folder", {}, {}, "", 0},
        {"a link is neither taken nor followed", {"elsewhere/Granite"}, {{"Basalt", "elsewhere/Granite"},
                                                                        {"via", "elsewhere"}},
         "elsewhere/Granite", 2},
        {"nothing", {"a/b/c"}, {}, "", 0},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const std::string root = temp.Join("VELNOR");
        fs::create_directories(root);
        for (const char* folder : c.folders) fs::create_directories(root + "/" + folder);
        for (auto [name, target] : c.links) fs::create_directory_symlink(root + "/" + target, root + "/" + name);
        if (std::string(c.what).find("file") != std::string::npos) temp.WriteFile("VELNOR/Granite", "x");
        auto found = SetupTools::FindEditionFolder(root);
        if (*c.expected == '\0') {
            EXPECT_FALSE(found) << found->path;
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(found->path, root + "/" + c.expected);
        EXPECT_EQ(found->name, fs::path(c.expected).filename().string());
        EXPECT_EQ(found->number, c.number);
    }
}

TEST(FindEditionFolder, TheRootItselfIsNoCandidate) {
    TempFolder temp;
    fs::create_directories(temp.Join("Granite/inner"));
    EXPECT_FALSE(SetupTools::FindEditionFolder(temp.Join("Granite")));
}

TEST(RunAndWait, OnlyAbsoluteSoundProgramsRun) {
    TempFolder temp;
    std::string script = temp.WriteFile("echo.sh", "#!/bin/sh\ncat > \"$1\"\nexit 7\n");
    ::chmod(script.c_str(), 0755);
    std::ostringstream out;
    // The input reaches standard input; the exit status comes back.
    EXPECT_EQ(SetupTools::RunAndWait({script, {temp.Join("got")}, temp.Path(), "RemoveViaSetupTools\n"}, out), 7);
    EXPECT_EQ(testing_support::RunCommand("cat " + temp.Join("got")), "RemoveViaSetupTools\n");

    std::string writable = temp.WriteFile("writable.sh", "#!/bin/sh\ntouch \"$1\"\n");
    ::chmod(writable.c_str(), 0777);
    fs::create_symlink(script, temp.Join("link.sh"));
    for (const std::string& refused : {std::string("echo.sh"), temp.Join("missing"), writable, temp.Join("link.sh")}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(SetupTools::RunAndWait({refused, {temp.Join("ran")}, "", ""}, out), -1);
        EXPECT_FALSE(fs::exists(temp.Join("ran")));
    }
}

// A user's program that an upgrade replaced since it started, and that ignores SIGTERM: it
// is still found as the install folder's program, and ending it takes SIGKILL, not forever.
// Another that ends at SIGTERM while the first uses up the grace time, and is reaped at once
// (as a session's parent does), has ended: it is neither killed nor reported.
TEST(EndPrograms, AReplacedProgramThatIgnoresTheStopIsKilled) {
    TempFolder folder;
    const std::string program = folder.Join("Velnor.Gui.SystemTray");
    fs::copy_file("/bin/sleep", program);
    testing_support::Process user = testing_support::Spawn(
        {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 60", program});
    ASSERT_GT(user.Pid(), 0);
    auto found = [&] {
        for (const auto& [pid, path] : SetupTools::SuiteProcesses(folder.Path())) {
            if (pid == user.Pid()) return path;
        }
        return std::string();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (found().empty() && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
    ASSERT_EQ(found(), program);
    // The upgrade: a new file renamed over the old one.
    fs::copy_file("/bin/sleep", program + ".new");
    fs::rename(program + ".new", program);
    EXPECT_EQ(found(), program);

    // Started after the first, so looked at after it.
    const std::string watcher = folder.Join("Velnor.OutlookAddin");
    fs::copy_file("/bin/sleep", watcher);
    testing_support::Process mail = testing_support::Spawn({watcher, "60"});
    ASSERT_GT(mail.Pid(), 0);
    int mailStatus = -1;
    std::thread reaper([&] { mailStatus = mail.Wait(std::chrono::seconds(60)); });

    std::ostringstream out;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(SetupTools::EndPrograms(folder.Path(), {"Velnor.Gui"}, out), 0) << out.str();
    EXPECT_EQ(::kill(user.Pid(), 0), 0) << "another program is left alone";
    EXPECT_EQ(SetupTools::EndPrograms(folder.Path(), {"Velnor.Gui.SystemTray", "Velnor.OutlookAddin"}, out), 0)
        << out.str();
    EXPECT_EQ(user.Wait(std::chrono::seconds(5)), 128 + SIGKILL);
    reaper.join();
    EXPECT_EQ(mailStatus, 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_NE(out.str().find(program + " did not end within 5 s; killed"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find(watcher), std::string::npos) << out.str();
}

}  // namespace
