// The folders of the user who runs a program: XDG base directories and the like, named by
// the environment. Safe from any thread; the environment is read on each call.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The environment variable's value when it is an absolute path, else $HOME followed by "/"
// and underHome; empty without either (UserFolder("XDG_STATE_HOME", ".local/state")).
std::string UserFolder(const char* variable, std::string_view underHome);

}  // namespace platform
