// What the signature programs share around their own work: a number from the command
// line, and a main that turns a thrown error into a message and exit status 1.
#pragma once

#include <cstdint>

namespace Velnor::Signatures {

// Parses a decimal number no larger than max; throws std::runtime_error otherwise.
uint32_t ParseNumberArgument(const char* text, uint64_t max);

// Prints usage and gives 0 when the first argument is --help or -h (on standard error and
// 1 when there is no argument); otherwise runs run(argc, argv), where an exception prints
// "<name>: <message>" and gives 1.
int RunTool(const char* name, const char* usage, int argc, char** argv,
            int (*run)(int, char**));

}  // namespace Velnor::Signatures
