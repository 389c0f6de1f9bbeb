// Every program of the suite, and the main-job script, answers --help at once with its
// usage and ends with status 0, whatever is (not) installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "support/run_program.h"

namespace {

using program_checks::RunProgram;

TEST(ProgramHelpTest, EveryProgramPrintsItsUsageAndEndsWithZero) {
    const std::vector<std::string> programs = {
        VELNOR_SERVICE_PROGRAM, VELNOR_RUNNER_PROGRAM,  VELNOR_CLIENT_PROGRAM,
        VELNOR_SCAN_PROGRAM,    VELNOR_SIGMAKE_PROGRAM, VELNOR_SIGPATCH_PROGRAM,
        VELNOR_SIGPACK_PROGRAM,
        std::string(VELNOR_SOURCE_DIR) + "/scripts/run-service.sh",
    };
    // An empty root: nothing installed, nothing running.
    testing_support::TempFolder root;
    for (const std::string& program : programs) {
        for (const char* option : {"--help", "-h"}) {
            const program_checks::Outcome outcome = RunProgram({program, option}, root.Path());
            EXPECT_EQ(outcome.status, 0) << program << " " << option << "\n" << outcome.err;
            EXPECT_NE(outcome.out.find("Usage: "), std::string::npos)
                << program << " " << option << "\n" << outcome.out;
        }
    }
}

}  // namespace
