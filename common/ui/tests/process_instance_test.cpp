// The launcher starts programs by absolute path with an argument list, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_folder.h"
#include "ui/qt/process_instance.h"
#include "ui/testing/offscreen_app.h"

namespace {

using Velnor::details::ProcessInstance;

TEST(ProcessInstanceTest, ArgumentsReachTheProgramAsTheyAre) {
    ui_testing::OffscreenApp();
    testing_support::TempFolder folder;
    // Characters a shell would act on stay part of the one argument.
    const std::string name = folder.Join("a b;touch x|$(y)");
    auto launch = ProcessInstance::Create();
    launch->UseShell = false;
    launch->File = "  /usr/bin/touch ";
    launch->Parameters = {QString::fromStdString(name)};
    ASSERT_TRUE(launch->Start());
    EXPECT_GT(launch->ProcessId(), 0);
    EXPECT_TRUE(ui_testing::Eventually([&] { return std::filesystem::exists(name); }));
    EXPECT_FALSE(std::filesystem::exists(folder.Join("x")));
}

TEST(ProcessInstanceTest, WhatIsNoProgramOfOursIsNotStarted) {
    ui_testing::OffscreenApp();
    for (const char* file : {"", "   ", "touch", "./touch", "https://example.invalid/", "/nonexistent/x"}) {
        auto launch = ProcessInstance::Create();
        launch->UseShell = false;
        launch->File = file;
        EXPECT_FALSE(launch->Start()) << file;
        EXPECT_EQ(launch->ProcessId(), 0) << file;
    }
}

}  // namespace
