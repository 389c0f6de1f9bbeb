// The command words as one table: each argument list with the command it gives, the parse
// result, the usable scan paths and the page it opens.
#include <gtest/gtest.h>

#include "gui/command_line.h"

namespace {

using namespace Velnor::Gui;

TEST(CommandLineTest, WordsOptionsAndPages) {
    struct Case {
        QStringList arguments;  // after the program path
        int32_t type;
        bool understood;
        QStringList paths;
        int page;
    };
    const Case cases[] = {
        {{}, kNoCommand, true, {}, kHomePage},
        {{"scan", "-path", "/a|/b"}, kScanCommand, true, {"/a|/b"}, kScanProgressPage},
        {{"scan", "-path", "/a", "-path", "/b c"}, kScanCommand, true, {"/a", "/b c"},
         kScanProgressPage},
        {{"scan"}, kScanCommand, true, {}, kScanPage},
        {{"scan", "-path"}, kScanCommand, false, {}, kScanPage},
        {{"scan", "-path", ""}, kScanCommand, true, {}, kScanPage},
        {{"scan", "-path", "relative/file", "-path", "/abs"}, kScanCommand, true, {"/abs"},
         kScanProgressPage},
        {{"scan", "-path", "/a", "-x", "1", "-path", "/b"}, kScanCommand, false, {"/a"},
         kScanProgressPage},
        {{"settings"}, kSettingsCommand, true, {}, kSettingsPage},
        {{"Settings"}, kNoCommand, false, {}, kHomePage},
        {{"help"}, kHelpCommand, true, {}, kHelpPage},
        {{"help", "-x", "1"}, kHelpCommand, false, {}, kHelpPage},
        {{"quarantine"}, kQuarantineCommand, true, {}, kQuarantinePage},
        {{"update"}, kUpdateCommand, true, {}, kUpdatePage},
        {{"logs"}, kLogsCommand, true, {}, kHomePage},
        {{"disableNotifications"}, kDisableNotificationsCommand, true, {}, kHomePage},
        {{"about"}, kAboutCommand, true, {}, kAboutPage},
        {{"scanRemovableDrives"}, kScanRemovableDrivesCommand, true, {}, kScanProgressPage},
        {{"frobnicate", "-path", "/a"}, kNoCommand, false, {}, kHomePage},
    };
    for (const Case& c : cases) {
        CommandLine command;
        const QStringList arguments = QStringList{"/usr/bin/Velnor.Gui"} + c.arguments;
        const QString line = c.arguments.join(' ');
        EXPECT_EQ(command.Parse(arguments), c.understood) << line.toStdString();
        EXPECT_EQ(command.ProgramPath(), "/usr/bin/Velnor.Gui");
        EXPECT_EQ(command.Command().Type, c.type) << line.toStdString();
        EXPECT_EQ(command.ScanPaths(), c.paths) << line.toStdString();
        EXPECT_EQ(command.TargetPage(), c.page) << line.toStdString();
    }
}

TEST(CommandLineTest, AParseReplacesThePreviousOne) {
    CommandLine command;
    command.Parse({"/p", "scan", "-path", "/a"});
    command.Parse({"/p", "nothing"});
    EXPECT_EQ(command.Command().Type, kNoCommand);
    EXPECT_TRUE(command.Command().Word.isEmpty());
    EXPECT_TRUE(command.Options().empty());
}

}  // namespace
