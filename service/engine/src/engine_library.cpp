#include "velnor/engine/engine_library.h"

#include <dlfcn.h>
#include <unistd.h>

namespace Velnor::Engine {
namespace {

// The library beside the program itself: never a search path, which the environment of
// whoever starts the service could redirect.
std::string BesideProgram() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string exe(buffer, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1) + "libumbrane.so";
}

}  // namespace

EngineLibrary::EngineLibrary() : EngineLibrary(BesideProgram()) {}

EngineLibrary::EngineLibrary(std::string path) : path_(std::move(path)) {}

Umbrane::CreateInstanceFunction EngineLibrary::CreateInstance() {
    if (auto create = createInstance_.load(std::memory_order_acquire)) return create;
    std::lock_guard<std::mutex> lock(loadLock_);
    if (auto create = createInstance_.load(std::memory_order_relaxed)) return create;
    if (path_.empty() || path_.front() != '/') return nullptr;
    // The handle is never closed: what the library made may outlive this object.
    void* module = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return nullptr;
    auto create = reinterpret_cast<Umbrane::CreateInstanceFunction>(dlsym(module, "CreateInstance"));
    if (create == nullptr) {
        dlclose(module);
        return nullptr;
    }
    createInstance_.store(create, std::memory_order_release);
    return create;
}

}  // namespace Velnor::Engine
