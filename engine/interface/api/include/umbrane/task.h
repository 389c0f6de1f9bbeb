// The engine's asynchronous task: the handle through which a caller waits for work the
// engine does on another thread (an HTTP send, a stream copy) and takes its result.
#pragma once

#include "umbrane/object_model.h"

namespace Umbrane {

struct ITask : IUnknown {
    static constexpr IID kIid = MakeGuid("88DA3054-F330-45A6-A849-7FC582DF1D62");
    virtual HRESULT GetId(uint64_t* id) = 0;
    // E_NOTIMPL where a task cannot be stopped.
    virtual HRESULT Cancel() = 0;
    // -1 waits until the work ends; other negative values are E_INVALIDARG; otherwise at
    // most that many milliseconds: S_OK when ended, S_FALSE on time-out.
    virtual HRESULT Wait(int32_t milliseconds) = 0;
    // *completed = 1 when the work has ended (with a result or an error), else 0.
    virtual HRESULT IsCompleted(int32_t* completed) = 0;
    // Waits, clears *result (VariantClear) and stores the result.
    virtual HRESULT GetResult(VARIANT* result) = 0;

  protected:
    ~ITask() = default;
};

}  // namespace Umbrane
