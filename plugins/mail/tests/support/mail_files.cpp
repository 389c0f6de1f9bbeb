#include "support/mail_files.h"

#include <algorithm>

#include "platform/testing/temp_folder.h"

namespace mail_test {

std::string ReadFile(const std::filesystem::path& path) { return testing_support::ReadWholeFile(path); }

std::vector<std::string> Names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace mail_test
