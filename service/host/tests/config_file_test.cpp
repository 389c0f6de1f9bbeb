// The administrator's configuration file: what a line means, what is refused, and what a
// read stores (settings rows and the file filter's watched mounts) in a fresh data folder.
#include "velnor/host/config_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "fsfilter/file_filter_daemon.h"
#include "platform/registry.h"
#include "platform/spin_policy.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "velnor/database/settings_store.h"
#include "velnor/database/init_database.h"
#include "velnor/database/service_database.h"

namespace {

TEST(ConfigFileTest, LinesAndTheirProblems) {
    struct Case {
        const char* line;
        const char* key;    // nullptr: no setting
        const char* value;  // as stored
        const char* problem;
        const char* kept = nullptr;  // the key that keeps its value
    };
    const Case cases[] = {
        {"# updateServers = https://x", nullptr, nullptr, nullptr},
        {"   ", nullptr, nullptr, nullptr},
        {"updateServers = https://a.test; https://b.test:8080/", "updateServers",
         "https://a.test; https://b.test:8080/", nullptr},
        {"updateServers = https://a.test; http://b.test:8080/", nullptr, nullptr,
         "line 1: updateServers: \"http://b.test:8080/\" is not an https address"},
        {"updateServers=", "updateServers", "", nullptr},
        {"updateServers = ftp://a.test", nullptr, nullptr, "line 1: updateServers: \"ftp://a.test\" is not an https address"},
        // No URL holds a blank: the two words are no address, nor are a tab or a control.
        {"updateServers = https://a b", nullptr, nullptr, "updateServers: \"https://a b\" is not an https address"},
        {"updateServers = https://a.test;https://b\t.test", nullptr, nullptr, "\"https://b\t.test\" is not an https address"},
        {"updateServers = https://a\x7f.test", nullptr, nullptr, "is not an https address"},
        {"updateServers = https://", nullptr, nullptr, "\"https://\" is not an https address"},
        // The scheme in any case, stored as the web client names it.
        {"updateServers = HTTPS://A.test;Https://b.test", "updateServers", "https://A.test;https://b.test", nullptr},
        {"cloudServer = https://cloud.test", "cloudServer", "https://cloud.test", nullptr},
        {"cloudServer = hTTps://Cloud.test", "cloudServer", "https://Cloud.test", nullptr},
        {"cloudServer = https://a.test;https://b.test", nullptr, nullptr, "is not an https address"},
        {"cloudServer = https://cloud test", nullptr, nullptr, "\"https://cloud test\" is not an https address"},
        {"cloudServer = http://cloud.test", nullptr, nullptr, "\"http://cloud.test\" is not an https address"},
        {"updateCaFile = /etc/ssl/ca.pem", "updateCaFile", "/etc/ssl/ca.pem", nullptr},
        {"updateCaFile = ca.pem", nullptr, nullptr, "is not an absolute path"},
        {"adminGroup = sec-admins", "adminGroup", "sec-admins", nullptr},
        {"adminGroup = wheel:x", nullptr, nullptr, "is not a group name"},
        {"watchedMounts = /home  /srv/my\\040data", "watchedMounts", "/home\n/srv/my data\n", nullptr},
        {"watchedMounts = /home relative", nullptr, nullptr, "\"relative\" is not an absolute path"},
        {"watchedMounts = /a\\x", nullptr, nullptr, "is not an absolute path"},
        {"spinAfterEvents = off", "spinAfterEvents", "off", nullptr},
        {"spinAfterEvents = no", nullptr, nullptr, "\"no\" is neither on nor off"},
        {"scanLogsPerUser = 0200", "scanLogsPerUser", "200", nullptr},
        {"scanLogsPerUser = 0", nullptr, nullptr, "\"0\" is not a whole number from 1 to 1000000"},
        {"blockLogRows = 12abc", nullptr, nullptr, "\"12abc\" is not a whole number from 1 to 10000000"},
        {"blockLogRows = 99999999999", nullptr, nullptr, "is not a whole number"},
        {"pass = 1234", nullptr, nullptr, "line 1: unknown key \"pass\""},
        // A line whose key is plain but not its value keeps that key as it was.
        {"adminGroup secops", nullptr, nullptr, "line 1: not \"key = value\"; adminGroup keeps its value", "adminGroup"},
        {"adminGroup: secops", nullptr, nullptr, "adminGroup keeps its value", "adminGroup"},
        {"AdminGroup = secops", nullptr, nullptr, "unknown key \"AdminGroup\" (keys are spelt as adminGroup", "adminGroup"},
        {"watchedmounts /home", nullptr, nullptr, "watchedMounts keeps its value", "watchedMounts"},
        {"secops", nullptr, nullptr, "line 1: not \"key = value\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Velnor::Host::ConfigFile::Parsed parsed = Velnor::Host::ConfigFile::Parse(c.line);
        if (c.key) {
            ASSERT_EQ(parsed.settings.size(), 1u);
            EXPECT_EQ(parsed.settings[0].key, c.key);
            EXPECT_EQ(parsed.settings[0].value, c.value);
        } else {
            EXPECT_TRUE(parsed.settings.empty());
        }
        if (c.problem) {
            ASSERT_EQ(parsed.problems.size(), 1u);
            EXPECT_NE(parsed.problems[0].find(c.problem), std::string::npos) << parsed.problems[0];
        } else {
            EXPECT_TRUE(parsed.problems.empty()) << parsed.problems[0];
        }
        EXPECT_EQ(parsed.kept, c.kept ? std::vector<std::string>{c.kept} : std::vector<std::string>{});
    }
    // Line numbers count every line; a bad line leaves the others in force.
    const Velnor::Host::ConfigFile::Parsed parsed =
        Velnor::Host::ConfigFile::Parse("# top\n\nadminGroup = a\nbad\nadminGroup = b\n");
    ASSERT_EQ(parsed.settings.size(), 2u);
    EXPECT_EQ(parsed.settings[1].line, 5);
    ASSERT_EQ(parsed.problems.size(), 1u);
    EXPECT_EQ(parsed.problems[0], "line 4: not \"key = value\"");
}

class ConfigFileApplyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("VELNOR_ROOT", root_.Path().c_str(), 1);
        InitDatabase(database_, Velnor::Database::DatabasePaths::In(root_.WideJoin("data")), {});
        store_.Load();
        store_.Subscribe({Velnor::Database::SettingKey::adminGroup},
                         [this](const Velnor::Database::ServiceSettings& now) {
                             toldGroups_.push_back(now.adminGroup);
                         });
    }
    void TearDown() override { ::unsetenv("VELNOR_ROOT"); }

    std::vector<std::string> Apply(bool expected = true) {
        std::vector<std::string> lines;
        EXPECT_EQ(Velnor::Host::ConfigFile::Apply(
                      store_, [&](std::string_view line) { lines.emplace_back(line); }),
                  expected);
        return lines;
    }
    void Write(const std::string& text, mode_t mode = 0644) {
        const std::string path = root_.WriteFile("etc/VELNOR/velnor.conf", text);
        ::chmod(path.c_str(), mode);
    }
    std::string Stored(const std::u16string& key) {
        std::u16string value;
        for (const Velnor::Database::GlobalSetting& row : database_.GetGlobalSettings()) {
            if (row.Key == key) value = row.Value;
        }
        return platform::ToUtf8(value);
    }
    std::optional<std::string> WatchedMounts() {
        std::string bytes;
        if (platform::registry::GetValue(fsprotocol::kSettingsKey, "WatchedMounts", bytes) != 0)
            return std::nullopt;
        return bytes;
    }

    testing_support::TempFolder root_;
    Velnor::Database::ServiceDatabase database_;
    Velnor::Database::SettingsStore store_{database_};
    std::vector<std::u16string> toldGroups_;
};

TEST_F(ConfigFileApplyTest, StoresWhatTheFileSetsAndDefaultsWhatItLeavesOut) {
    database_.SetGlobalSetting(u"cloudServer", u"https://set.before.test");
    EXPECT_TRUE(Apply().empty()) << "no file: the stored settings stand";
    EXPECT_EQ(Stored(u"cloudServer"), "https://set.before.test");

    Write("# cloudServer =\nupdateServers = https://updates.test\nadminGroup = root\n"
          "watchedMounts = /home /srv\nnonsense\n");
    EXPECT_EQ(Apply(), (std::vector<std::string>{
                           "/etc/VELNOR/velnor.conf: line 5: not \"key = value\"; ignored",
                           "/etc/VELNOR/velnor.conf: updateServers set to https://updates.test",
                           "/etc/VELNOR/velnor.conf: adminGroup set to root",
                           "/etc/VELNOR/velnor.conf: watchedMounts set to /home /srv",
                           "/etc/VELNOR/velnor.conf: cloudServer set to its default",
                       }));
    EXPECT_EQ(Stored(u"updateServers"), "https://updates.test");
    EXPECT_EQ(Stored(u"adminGroup"), "root");
    EXPECT_EQ(Stored(u"cloudServer"), "");
    EXPECT_EQ(WatchedMounts(), "/home\n/srv\n");
    // What the file stored is what the service now uses, and the group's users were told.
    EXPECT_EQ(store_.Current()->updateServers, u"https://updates.test");
    EXPECT_EQ(store_.Current()->cloudServer, u"");
    EXPECT_EQ(toldGroups_, std::vector<std::u16string>{u"root"});

    // Read again unchanged: nothing new is said but the bad line.
    EXPECT_EQ(Apply().size(), 1u);

    // A refused value, an empty value and a line commented out again all bring the default
    // back.
    Write("adminGroup = wheel:x\nupdateServers =\n#watchedMounts = /home /srv\n");
    EXPECT_EQ(Apply(), (std::vector<std::string>{
                           "/etc/VELNOR/velnor.conf: line 1: adminGroup: \"wheel:x\" is not a group "
                           "name; ignored",
                           "/etc/VELNOR/velnor.conf: updateServers set to its default",
                           "/etc/VELNOR/velnor.conf: adminGroup set to its default",
                           "/etc/VELNOR/velnor.conf: watchedMounts set to its default",
                       }));
    EXPECT_EQ(Stored(u"adminGroup"), "");
    EXPECT_EQ(Stored(u"updateServers"), "");
    EXPECT_EQ(WatchedMounts(), std::nullopt);
    EXPECT_EQ(toldGroups_, (std::vector<std::u16string>{u"root", u"velnor"}));
}

// An older version took an http:// update server and stored it: the file that still names
// it sets no server now (every update would fail with it), and says why.
TEST_F(ConfigFileApplyTest, AValueAnOlderVersionTookAndThisOneRefusesIsNotKept) {
    database_.SetGlobalSetting(u"updateServers", u"http://updates.test");
    database_.SetGlobalSetting(u"cloudServer", u"http://cloud.test");
    store_.Load();
    Write("updateServers = http://updates.test\ncloudServer = http://cloud.test\n");
    EXPECT_EQ(Apply(), (std::vector<std::string>{
                           "/etc/VELNOR/velnor.conf: line 1: updateServers: \"http://updates.test\" is not "
                           "an https address; ignored",
                           "/etc/VELNOR/velnor.conf: line 2: cloudServer: \"http://cloud.test\" is not an "
                           "https address; ignored",
                           "/etc/VELNOR/velnor.conf: updateServers set to its default",
                           "/etc/VELNOR/velnor.conf: cloudServer set to its default",
                       }));
    EXPECT_EQ(Stored(u"updateServers"), "");
    EXPECT_EQ(store_.Current()->updateServers, u"");
    EXPECT_EQ(store_.Current()->cloudServer, u"");
    // The same address with its scheme in capitals is taken, in the case the client uses.
    Write("updateServers = HTTPS://updates.test\n");
    Apply();
    EXPECT_EQ(store_.Current()->updateServers, u"https://updates.test");
}

// A line the service cannot use changes nothing however it is mistyped; a group that does
// not exist yet is taken with a warning; and whatever the file sets, nothing is written
// under /etc: the daemons' values go to the run-time store.
TEST_F(ConfigFileApplyTest, MistypedLinesKeepTheirKeyAndNothingIsWrittenUnderEtc) {
    Write("adminGroup = root\nwatchedMounts = /srv\nspinAfterEvents = off\n");
    EXPECT_EQ(Apply().size(), 3u);
    for (const char* line : {"adminGroup secops\n", "adminGroup: secops\n", "AdminGroup = secops\n"}) {
        SCOPED_TRACE(line);
        Write(std::string(line) + "watchedMounts /home\nspinAfterEvents\n");
        const std::vector<std::string> said = Apply();
        EXPECT_EQ(said.size(), 3u) << "one problem a line, no change";
        for (const std::string& one : said) EXPECT_NE(one.find("; ignored"), std::string::npos) << one;
        EXPECT_EQ(Stored(u"adminGroup"), "root");
        EXPECT_EQ(store_.Current()->adminGroup, u"root");
        EXPECT_EQ(WatchedMounts(), "/srv\n");
        EXPECT_EQ(platform::drivers::ReadSpinSetting(), false);
    }
    EXPECT_EQ(toldGroups_, std::vector<std::u16string>{u"root"});

    Write("adminGroup = no-such-group-here\n");
    const std::vector<std::string> said = Apply();
    EXPECT_EQ(said.front(), "/etc/VELNOR/velnor.conf: adminGroup: no group \"no-such-group-here\" exists on "
                            "this machine; until it does, only root administers the suite");
    EXPECT_NE(std::find(said.begin(), said.end(), "/etc/VELNOR/velnor.conf: adminGroup set to no-such-group-here"),
              said.end());
    EXPECT_EQ(Stored(u"adminGroup"), "no-such-group-here");

    Write("updateServers = https://u.test\ncloudServer = https://c.test\nupdateCaFile = /ca.pem\n"
          "adminGroup = root\nwatchedMounts = /home\nspinAfterEvents = on\n");
    Apply();
    EXPECT_EQ(WatchedMounts(), "/home\n");
    EXPECT_FALSE(std::filesystem::exists(root_.Path() + "/etc/VELNOR/registry"));
    EXPECT_TRUE(std::filesystem::exists(root_.Path() + "/run/velnor/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt/WatchedMounts"));
}

TEST_F(ConfigFileApplyTest, TheLooksWithoutSleepingAreTurnedOffAndOnForEveryDaemon) {
    Write("spinAfterEvents = off\n");
    EXPECT_EQ(Apply(), (std::vector<std::string>{"/etc/VELNOR/velnor.conf: spinAfterEvents set to off"}));
    EXPECT_EQ(platform::drivers::ReadSpinSetting(), false) << "what the service and the daemons read";
    Write("spinAfterEvents = on\n");
    EXPECT_EQ(Apply().size(), 1u);
    EXPECT_EQ(platform::drivers::ReadSpinSetting(), true);
    Write("spinAfterEvents =\n");
    EXPECT_EQ(Apply(), (std::vector<std::string>{"/etc/VELNOR/velnor.conf: spinAfterEvents set to its default"}));
    EXPECT_EQ(platform::drivers::ReadSpinSetting(), std::nullopt);
}

TEST_F(ConfigFileApplyTest, AFileOthersMayWriteIsNotRead) {
    Write("adminGroup = everyone\n", 0666);
    EXPECT_EQ(Apply(false), (std::vector<std::string>{
                                "/etc/VELNOR/velnor.conf: not read: it must belong to root and be "
                                "writable by no one else"}));
    EXPECT_EQ(Stored(u"adminGroup"), "");
}

}  // namespace
