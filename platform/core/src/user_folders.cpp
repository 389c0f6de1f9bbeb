#include "platform/user_folders.h"

#include <cstdlib>

namespace platform {

std::string UserFolder(const char* variable, std::string_view underHome) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return value;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::string(home) + "/" + std::string(underHome);
    }
    return {};
}

}  // namespace platform
