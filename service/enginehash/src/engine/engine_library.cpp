#include "velnor/service/engine_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

namespace Umbrane::Interop {
namespace {

std::mutex mutex;
EngineLibrary library;     // guarded by mutex
std::string overridePath;  // guarded by mutex

// The library beside the program itself: never a search path, which the environment of
// whoever starts the service could redirect.
std::string DefaultPath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string exe(buffer, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1) + "libumbrane.so";
}

}  // namespace

EngineLibrary GetCreateInstance() {
    std::lock_guard<std::mutex> lock(mutex);
    if (library.createInstance == nullptr) {
        const std::string path = overridePath.empty() ? DefaultPath() : overridePath;
        if (!path.empty() && path.front() == '/') {
            if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                auto create = reinterpret_cast<Umbrane::CreateInstanceFunction>(
                    dlsym(module, "CreateInstance"));
                if (create != nullptr) {
                    library = {module, create};
                } else {
                    dlclose(module);
                }
            }
        }
    }
    return library;
}

void SetEngineLibraryPath(std::string path) {
    std::lock_guard<std::mutex> lock(mutex);
    overridePath = std::move(path);
}

}  // namespace Umbrane::Interop
