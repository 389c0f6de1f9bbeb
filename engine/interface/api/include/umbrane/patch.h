// The database patcher object: loads a patch manifest and rebuilds database files from
// it. One thread at a time per object.
#pragma once

#include "umbrane/object_model.h"

namespace Umbrane {

struct IPatch : IUnknown {
    static constexpr IID kIid = MakeGuid("75AD73E1-C419-4D8B-B15F-259CAE47473F");
    // null: E_POINTER; an unreadable or bad manifest: E_FAIL (and nothing is loaded).
    virtual HRESULT Load(BSTR manifestPath) = 0;
    // Nothing loaded: HRESULT_FROM_WIN32(ERROR_INVALID_STATE).
    virtual HRESULT GetFromVersion(int32_t* version) = 0;
    virtual HRESULT GetToVersion(int32_t* version) = 0;
    // S_OK when every file was rebuilt, else E_FAIL; null folders: E_POINTER (tested
    // before the loaded state).
    virtual HRESULT Apply(BSTR sourceFolder, BSTR targetFolder) = 0;

  protected:
    ~IPatch() = default;
};

}  // namespace Umbrane
