// The service's binding to the engine library (libumbrane.so).
//
// GetCreateInstance loads the library once, by absolute path beside the service program
// (from /proc/self/exe), and gives its one export. Loading happens under a lock, so
// concurrent first calls load it once; a failed load leaves the function null and is
// tried again on the next call. The library stays loaded for the life of the process.
#pragma once

#include <string>

#include "umbrane/object_model.h"

namespace Umbrane::Interop {

struct EngineLibrary {
    void* module = nullptr;                                    // the dlopen handle
    Umbrane::CreateInstanceFunction createInstance = nullptr;  // null: no engine
};

// Any thread.
EngineLibrary GetCreateInstance();

// Points the next load at another library file (tests, tools); has no effect once the
// library is loaded. Any thread.
void SetEngineLibraryPath(std::string path);

}  // namespace Umbrane::Interop
