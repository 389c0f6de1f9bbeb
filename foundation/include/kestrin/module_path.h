// The path of the module (program or shared library) that holds this code, e.g. to find
// the engine library beside the service program.
#pragma once

#include <string>

// The absolute path of the module that contains this function, with its terminating NUL as
// the last character (callers trim it with Kestrin::StringUtil::TrimTrailingNulls).
// Throws std::runtime_error (its text the decimal errno) when the module cannot be found.
// Safe from any thread.
std::u16string GetCurrentModulePath();
