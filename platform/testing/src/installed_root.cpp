#include "platform/testing/installed_root.h"

#include <filesystem>

namespace testing_support {

void InstallSignatures(const std::string& root, const std::string& set) {
    namespace fs = std::filesystem;
    const fs::path signatures = fs::path(root) / "var/lib/VELNOR/Granite/Signatures";
    fs::create_directories(signatures);
    for (const auto& entry : fs::directory_iterator(set)) {
        if (entry.path().extension() == ".cdb")
            fs::copy_file(entry.path(), signatures / entry.path().filename(),
                          fs::copy_options::overwrite_existing);
    }
}

}  // namespace testing_support
