// The tray agent is started from the program's own folder unless it already runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "gui/application.h"
#include "platform/testing/temp_folder.h"
#include "ui/qt/desktop_program.h"
#include "ui/qt/single_instance.h"
#include "ui/testing/offscreen_app.h"

namespace {

namespace fs = std::filesystem;

TEST(TrayAgentTest, StartedFromTheProgramFolderOnlyWhenItIsNotRunning) {
    ui_testing::OffscreenApp();
    testing_support::TempFolder programs;
    testing_support::TempFolder runtime;
    const std::string marker = programs.Join("started");
    // A stand-in agent that leaves a mark.
    const std::string agent = programs.WriteFile(Kestrin::UI::kTrayAgentProgram,
                                                 "#!/bin/sh\necho run >> '" + marker + "'\n");
    ASSERT_EQ(::chmod(agent.c_str(), 0755), 0);
    const QString program_folder = QString::fromStdString(programs.Path());
    const QString runtime_folder = QString::fromStdString(runtime.Path());

    // Running: its lock is held.
    const int lock = ::open(Kestrin::UI::TrayAgentLockPath(runtime_folder).toLocal8Bit().constData(),
                            O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    EXPECT_TRUE(Kestrin::UI::IsTrayAgentRunning(runtime_folder));
    Velnor::Gui::StartTrayAgent(program_folder, runtime_folder);
    ::close(lock);

    // Not running: started from the program folder, whatever the current folder is.
    EXPECT_FALSE(Kestrin::UI::IsTrayAgentRunning(runtime_folder));
    ASSERT_EQ(::chdir(runtime.Path().c_str()), 0);
    Velnor::Gui::StartTrayAgent(program_folder, runtime_folder);
    // The shell creates the marker before it writes to it.
    ASSERT_TRUE(ui_testing::Eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
    EXPECT_EQ(fs::file_size(marker), 4u) << "started more than once";
}

}  // namespace
