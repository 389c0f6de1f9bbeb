// The engine library's object loaded over a signature folder, for the tests that judge
// with the real engine. A test that includes it defines UMBRANE_LIBRARY_PATH.
#pragma once

#include <memory>
#include <string>

#include "platform/com/bstr.h"
#include "umbrane/scanning.h"
#include "velnor/engine/engine_library.h"

namespace engine_testing {

// The engine library under test, which the test lends to every part that makes engine
// objects, as the service lends its own; it lives as long as the test program.
inline Velnor::Engine::EngineLibrary& TestEngineLibrary() {
    static Velnor::Engine::EngineLibrary library(UMBRANE_LIBRARY_PATH);
    return library;
}

// A new engine object initialised on the folder; null when it cannot be made.
inline std::shared_ptr<Umbrane::IUmbrane> LoadEngine(const std::string& folder) {
    const Umbrane::CreateInstanceFunction create = TestEngineLibrary().CreateInstance();
    if (create == nullptr) return nullptr;
    Umbrane::IUmbrane* engine = nullptr;
    if (FAILED(create(&Umbrane::IUmbrane::kIid, &Umbrane::IUmbrane::kIid,
                      reinterpret_cast<void**>(&engine))))
        return nullptr;
    std::u16string wide(folder.begin(), folder.end());
    BSTR path = SysAllocStringLen(wide.data(), uint32_t(wide.size()));
    HRESULT hr = engine->Initialize(path);
    SysFreeString(path);
    if (FAILED(hr)) {
        engine->Release();
        return nullptr;
    }
    return std::shared_ptr<Umbrane::IUmbrane>(engine, [](Umbrane::IUmbrane* e) { e->Release(); });
}

}  // namespace engine_testing
