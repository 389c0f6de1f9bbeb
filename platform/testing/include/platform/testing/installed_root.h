// What a test puts into the root of a service it installed (VELNOR_ROOT) before starting it.
#pragma once

#include <string>

namespace testing_support {

// Copies the signature set in folder `set` (its .cdb files) into the signature folder of the
// service installed under `root`, replacing files of the same names. Without signatures the
// service refuses every scan and reports protection off. Throws std::filesystem_error when
// a file cannot be copied.
void InstallSignatures(const std::string& root, const std::string& set);

}  // namespace testing_support
