#include "support/run_program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"

namespace program_checks {

Outcome RunProgram(const std::vector<std::string>& argv, const std::string& root) {
    // Output goes to files, so a program that writes much to both streams never blocks.
    testing_support::TempFolder outputs;
    testing_support::SpawnOptions options;
    options.environment = {{"VELNOR_ROOT", root}};
    options.input = "/dev/null";
    options.output = outputs.Join("out");
    options.errors = outputs.Join("err");
    options.truncateOutput = true;
    testing_support::Process child = testing_support::Spawn(argv, options);
    Outcome outcome;
    if (child.Pid() < 0) {
        ADD_FAILURE() << child.Error();
        return outcome;
    }
    outcome.status = child.Wait(std::chrono::minutes(2));
    if (outcome.status < 0) {
        ADD_FAILURE() << argv[0] << " did not end";
        outcome.status = child.Stop(SIGKILL);
    }
    outcome.out = testing_support::ReadWholeFile(options.output);
    outcome.err = testing_support::ReadWholeFile(options.errors);
    return outcome;
}

}  // namespace program_checks
