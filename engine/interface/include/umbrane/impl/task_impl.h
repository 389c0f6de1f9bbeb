// Umbrane::Interop::TaskImpl<T>: the task object over a shared future of T (void, int32_t
// or int64_t), for work the engine runs asynchronously (stream copies). GetResult gives
// VT_EMPTY, VT_I4 or VT_I8; an error stored in the future comes out as the HRESULT that
// AtBoundary gives it. Destroying the task waits for its work, so the work never outlives
// the objects it uses. Any thread may wait on or poll a task.
#pragma once

#include <chrono>
#include <future>
#include <type_traits>

#include "umbrane/impl/unknown_impl.h"
#include "umbrane/task.h"

namespace Umbrane::Interop {

// The Wait rule every engine task shares: -1 waits without limit, other negative values
// are E_INVALIDARG, otherwise at most that long (S_OK when done, S_FALSE on time-out).
template <class Future>
HRESULT WaitFor(const Future& future, int32_t milliseconds) {
    if (milliseconds < -1) return E_INVALIDARG;
    if (milliseconds == -1) {
        future.wait();
        return S_OK;
    }
    return future.wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::ready
               ? S_OK
               : S_FALSE;
}

template <class T>
class TaskImpl final : public Impl::UnknownImpl<ITask> {
    static_assert(std::is_void_v<T> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>);

  public:
    explicit TaskImpl(std::shared_future<T> result) : result_(std::move(result)) {}
    ~TaskImpl() override {
        if (result_.valid()) result_.wait();
    }

    HRESULT GetId(uint64_t* id) override {
        if (id == nullptr) return E_POINTER;
        *id = 0;
        return S_OK;
    }
    HRESULT Cancel() override { return E_NOTIMPL; }
    HRESULT Wait(int32_t milliseconds) override { return WaitFor(result_, milliseconds); }
    HRESULT IsCompleted(int32_t* completed) override {
        if (completed == nullptr) return E_POINTER;
        *completed = result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return S_OK;
    }
    HRESULT GetResult(VARIANT* result) override {
        if (result == nullptr) return E_POINTER;
        return Impl::AtBoundary([&] {
            if constexpr (std::is_void_v<T>) {
                result_.get();
            } else {
                const T value = result_.get();
                const HRESULT hr = VariantClear(result);
                if (FAILED(hr)) return hr;
                if constexpr (std::is_same_v<T, int32_t>) {
                    result->vt = VT_I4;
                    result->lVal = value;
                } else {
                    result->vt = VT_I8;
                    result->llVal = value;
                }
                return S_OK;
            }
            return VariantClear(result);
        });
    }

  private:
    std::shared_future<T> result_;
};

}  // namespace Umbrane::Interop
