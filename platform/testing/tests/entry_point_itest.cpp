#include "platform/testing/entry_point.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"

namespace testing_support {
namespace {

// Where the copy that runs the entry point below writes what it was handed.
constexpr const char* kOutVariable = "VELNOR_ENTRY_POINT_TEST_OUT";

ENTRY_POINT(EntryPointCopy, WritesWhatItIsHanded) {
    const char* out = std::getenv(kOutVariable);
    ASSERT_NE(out, nullptr);
    std::ofstream(out) << "ran";
}

ENTRY_POINT(EntryPointCopy, Fails) { FAIL() << "as it must"; }

TEST(EntryPoint, IsNoTestOfThisRunAndRunsInTheCopyItsParentStarts) {
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < run.total_test_suite_count(); ++i)
        EXPECT_STRNE(run.GetTestSuite(i)->name(), "EntryPointCopy");

    TempFolder folder;
    SpawnOptions options;
    options.environment = {{kOutVariable, folder.Join("out")}};
    const RunResult copy =
        RunToEnd(EntryPointCommand("EntryPointCopy.WritesWhatItIsHanded", options), options);
    EXPECT_EQ(copy.status, 0) << copy.output;
    EXPECT_NE(copy.output.find("[  PASSED  ] 1 test."), std::string::npos) << copy.output;
    EXPECT_EQ(ReadWholeFile(folder.Join("out")), "ran");

    // A whole suite: the copy fails with the entry point that fails.
    SpawnOptions failing;
    failing.environment = {{kOutVariable, folder.Join("again")}};
    const RunResult failed = RunToEnd(EntryPointCommand("EntryPointCopy.*", failing), failing);
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_NE(failed.output.find("[  FAILED  ] EntryPointCopy.Fails"), std::string::npos)
        << failed.output;
    EXPECT_EQ(ReadWholeFile(folder.Join("again")), "ran");
}

TEST(EntryPoint, AFilterThatNamesNoEntryPointFailsTheTestThatStartsIt) {
    SpawnOptions options;
    EXPECT_NONFATAL_FAILURE(EntryPointCommand("EntryPointCopy.Missing", options),
                            "no entry point of this program is named EntryPointCopy.Missing");
    // A test of the program is no entry point either.
    EXPECT_NONFATAL_FAILURE(EntryPointCommand("EntryPoint.*", options), "no entry point");
}

}  // namespace
}  // namespace testing_support
