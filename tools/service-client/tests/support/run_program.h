// Runs one of the suite's programs as a user would, in a private VELNOR_ROOT, and collects
// what it printed and how it ended.
#pragma once

#include <string>
#include <vector>

namespace program_checks {

struct Outcome {
    int status = -1;  // the exit status; 128 + the signal when one ended it
    std::string out;
    std::string err;
};

// Runs argv (argv[0] is the program's path) with VELNOR_ROOT=root and empty standard
// input. A program still running after two minutes is killed and fails the test.
Outcome RunProgram(const std::vector<std::string>& argv, const std::string& root);

}  // namespace program_checks
