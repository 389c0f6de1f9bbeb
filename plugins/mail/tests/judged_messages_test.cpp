// The record of judged messages: what it keeps across runs, what it forgets, and where it is.
#include "velnor/mail/judged_messages.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_folder.h"
#include "support/mail_files.h"

namespace Velnor::Mail {
namespace {

namespace fs = std::filesystem;

TEST(JudgedMessages, KeptAcrossRunsForMessagesStillThere) {
    testing_support::TempFolder folder;
    const std::string file = folder.Path() + "/state/velnor/mail/x.judged";
    std::string error;
    {
        auto judged = JudgedMessages::Open(file, {}, &error);
        ASSERT_TRUE(error.empty()) << error;
        EXPECT_TRUE(judged->Add("1.M1.host"));
        EXPECT_FALSE(judged->Add("1.M1.host"));
        EXPECT_TRUE(judged->Add("2.M2.host"));
        EXPECT_TRUE(judged->Add("3.M3.host"));
        EXPECT_TRUE(judged->Add("line\nbreak"));  // remembered for this run only
        EXPECT_TRUE(judged->Contains("line\nbreak"));
    }
    EXPECT_EQ(fs::status(fs::path(file).parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    // A run cut off in the middle of a line leaves a part that is not taken for a name.
    std::ofstream(file, std::ios::app) << "4.M4";

    auto judged = JudgedMessages::Open(file, {"1.M1.host", "3.M3.host", "4.M4", "break"}, &error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_TRUE(judged->Contains("1.M1.host"));
    EXPECT_TRUE(judged->Contains("3.M3.host"));
    EXPECT_FALSE(judged->Contains("2.M2.host"));  // its message is gone: forgotten
    EXPECT_FALSE(judged->Contains("4.M4"));
    EXPECT_FALSE(judged->Contains("break"));
    EXPECT_EQ(judged->Size(), 2u);
    EXPECT_EQ(mail_test::ReadFile(file), "1.M1.host\n3.M3.host\n");
    EXPECT_FALSE(fs::exists(file + ".new"));

    // No place to keep it: remembered in memory, and the reason is given.
    auto unkept =
        JudgedMessages::Open(folder.Path() + "/state/velnor/mail/x.judged/sub", {}, &error);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(unkept->Add("1.M1.host"));
    EXPECT_TRUE(unkept->Contains("1.M1.host"));
}

TEST(JudgedMessages, NamesAndRecordPaths) {
    struct Case {
        std::string file, unique;
    } names[] = {
        {"1.M1P2.host", "1.M1P2.host"},
        {"1.M1P2.host:2,S", "1.M1P2.host"},
        {"1.M1P2.host:2,RS", "1.M1P2.host"},
        {":2,", ""},
    };
    for (const Case& c : names) EXPECT_EQ(UniqueNameOf(c.file), c.unique) << c.file;

    testing_support::TempFolder folder;
    const std::string maildir = folder.Path() + "/Maildir";
    fs::create_directories(maildir);
    fs::create_directory_symlink(maildir, folder.Path() + "/link");
    const char* state = getenv("XDG_STATE_HOME");
    const std::string saved = state != nullptr ? state : "";
    setenv("XDG_STATE_HOME", (folder.Path() + "/state").c_str(), 1);
    const std::string path = JudgedRecordPath(maildir);
    EXPECT_EQ(path.rfind(folder.Path() + "/state/velnor/mail/", 0), 0u) << path;
    EXPECT_TRUE(path.ends_with(".judged")) << path;
    // One Maildir, one record, whichever way it is named.
    EXPECT_EQ(JudgedRecordPath(folder.Path() + "/link/"), path);
    EXPECT_NE(JudgedRecordPath(folder.Path()), path);
    EXPECT_EQ(JudgedRecordPath(folder.Path() + "/missing"), "");
    setenv("XDG_STATE_HOME", "relative", 1);
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        EXPECT_EQ(
            JudgedRecordPath(maildir).rfind(std::string(home) + "/.local/state/velnor/mail/", 0),
            0u);
    }
    if (state != nullptr) {
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

}  // namespace
}  // namespace Velnor::Mail
