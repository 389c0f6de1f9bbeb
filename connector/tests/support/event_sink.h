// The IDispatch side of a test's sink for the connector's events (_IConnectorEvents): it
// answers the three interface ids and counts references without ever deleting itself, so a
// test keeps its sinks as plain objects. The test's class gives Invoke.
//
// A connector delivers an event through its own reference. Unadvise waits for a delivery
// under way, but a connector released without it may still be delivering: a test waits for
// WaitUntilReleased before its sinks go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "velnor/connector/interfaces.h"

namespace connector_test {

class EventSink : public IDispatch {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid != IUnknown::kIid && iid != IDispatch::kIid && iid != _IConnectorEvents::kIid)
            return E_NOINTERFACE;
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        const ULONG left = --refs;
        if (left == 1) {
            std::lock_guard hold(releasedLock_);
            released_.notify_all();
        }
        return left;
    }
    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, uint32_t, LCID, DISPID*) override {
        return E_NOTIMPL;
    }

    // True once only the test's own reference is left (within the limit).
    bool WaitUntilReleased(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock hold(releasedLock_);
        return released_.wait_for(hold, limit, [&] { return refs == 1; });
    }

    std::atomic<ULONG> refs{1};

  protected:
    ~EventSink() = default;

  private:
    std::mutex releasedLock_;
    std::condition_variable released_;
};

}  // namespace connector_test
