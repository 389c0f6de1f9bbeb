// The service's binding to the engine library (libumbrane.so): its one export,
// CreateInstance, from which every engine object comes (the engine itself, its hash,
// parser and platform objects).
//
// The program makes one EngineLibrary and lends it to everything that makes engine objects:
// the engine host, the hash functions (velnor/engine/hash_algorithm.h), the web filter's
// HTTP parser and the update client's test loads. There is no process-wide instance.
//
// The library is loaded by absolute path only, never through a search path that the
// environment of whoever starts the service could redirect: by default the one beside the
// running program (from /proc/self/exe). It is loaded at the first CreateInstance, under a
// lock, so that concurrent first calls load it once; a load that fails leaves the function
// null and is tried again at the next call. Once loaded it stays loaded for the life of the
// process, whatever becomes of this object: engine objects made from it (a thread's hash
// object, an object a part still holds as the service ends) may outlive it.
//
// Threads: any member from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "umbrane/object_model.h"

namespace Velnor::Engine {

class EngineLibrary {
  public:
    // The library beside the running program.
    EngineLibrary();
    // The library at `path`; a path that is not absolute never loads.
    explicit EngineLibrary(std::string path);
    EngineLibrary(const EngineLibrary&) = delete;
    EngineLibrary& operator=(const EngineLibrary&) = delete;

    // The library's export, loading the library first where it is not loaded yet; null while
    // it cannot be loaded (no engine).
    Umbrane::CreateInstanceFunction CreateInstance();

    const std::string& Path() const noexcept { return path_; }

  private:
    const std::string path_;
    std::mutex loadLock_;  // one load at a time
    std::atomic<Umbrane::CreateInstanceFunction> createInstance_{nullptr};
};

}  // namespace Velnor::Engine
