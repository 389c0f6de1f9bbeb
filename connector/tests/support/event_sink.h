// The IDispatch side of a test's sink for the connector's events (_IConnectorEvents): it
// answers the three interface ids and counts references without ever deleting itself, so a
// test keeps its sinks as plain objects for its whole length. The test's class gives Invoke.
#pragma once

#include <atomic>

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
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, uint32_t, LCID, DISPID*) override {
        return E_NOTIMPL;
    }

    std::atomic<ULONG> refs{1};

  protected:
    ~EventSink() = default;
};

}  // namespace connector_test
