// "password --set": the settings password set from a console, for machines without the
// desktop. The new password comes from standard input (asked twice without echo on a
// terminal), never from the command line, where every user sees it. The service stores it
// (SetSettingsPassword, which it grants root and its administrators only) and is asked
// back whether it now takes it (VerifySettingsPassword). Copies the tool holds are wiped
// once sent; nothing of the password is printed.
#pragma once

#include <ostream>
#include <string>

#include "command_line.h"

namespace ConnectorCli {

// The longest password read, in bytes (as the uninstaller reads it).
inline constexpr size_t kPasswordLimit = 1024;

// Runs the command on the parsed line; true once the service took the new password. Reads
// `input` (a descriptor: standard input); prompts go to `prompts`, results to `out`.
// Blocks until the line is read and the service answered (at most 30 s for each answer).
bool RunPasswordCommand(const ParsedCommandLine& line, int input, std::ostream& out,
                        std::ostream& prompts);

// Reads one line from `input` into `text` (without its end of line, a carriage return
// before it dropped): false at an end before any byte, or when the line is longer than
// kPasswordLimit. On a terminal the typing is not shown.
bool ReadSecretLine(int input, std::string& text);

}  // namespace ConnectorCli
