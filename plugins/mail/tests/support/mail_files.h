// Files of the mail tests: whole-file reads and the names in a Maildir folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mail_test {

std::string ReadFile(const std::filesystem::path& path);
// The entry names of the folder, sorted; none when it does not exist.
std::vector<std::string> Names(const std::filesystem::path& folder);

}  // namespace mail_test
