// The engine library's object loaded over a signature folder, for the tests that judge
// with the real engine. A test that includes it defines UMBRANE_LIBRARY_PATH.
#pragma once

#include <memory>
#include <string>

#include "platform/com/bstr.h"
#include "umbrane/scanning.h"
#include "velnor/service/engine_library.h"

namespace engine_testing {

// A new engine object initialised on the folder; null when it cannot be made.
inline std::shared_ptr<Umbrane::IUmbrane> LoadEngine(const std::string& folder) {
    Umbrane::Interop::SetEngineLibraryPath(UMBRANE_LIBRARY_PATH);
    auto library = Umbrane::Interop::GetCreateInstance();
    if (library.createInstance == nullptr) return nullptr;
    Umbrane::IUmbrane* engine = nullptr;
    if (FAILED(library.createInstance(&Umbrane::IUmbrane::kIid, &Umbrane::IUmbrane::kIid,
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
