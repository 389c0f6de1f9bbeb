// The engine object's interface as far as the host calls it: loading the databases and
// reading their facts. Slot order is binding on both sides of the library boundary.
#pragma once

#include "platform/com/com.h"

namespace Umbrane {

struct IDatabaseInfo : IUnknown {
    static constexpr IID kIid = platform::com::MakeGuid("64DDE763-DA28-4475-8887-AD7AC1CAB11C");
    virtual HRESULT GetType(int32_t* tag) = 0;
    virtual HRESULT GetVersion(int32_t* version) = 0;
    virtual HRESULT GetCreationTime(int32_t* time) = 0;
    virtual HRESULT GetUpdateTime(int32_t* time) = 0;

  protected:
    ~IDatabaseInfo() = default;
};

struct IUmbrane : IUnknown {
    static constexpr IID kIid = platform::com::MakeGuid("9A99FD02-4306-451A-A8F1-A69B25AEA789");
    virtual HRESULT GetName(BSTR* name) = 0;
    virtual HRESULT GetVersion(int32_t* version) = 0;
    virtual HRESULT Initialize(BSTR databaseFolder) = 0;
    virtual HRESULT GetDatabaseInfo(int32_t index, IDatabaseInfo** info) = 0;
    virtual HRESULT GetDatabaseCount(int32_t* count) = 0;

  protected:
    ~IUmbrane() = default;
};

}  // namespace Umbrane
