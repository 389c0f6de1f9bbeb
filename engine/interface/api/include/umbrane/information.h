// The engine's information objects: build facts, environment, a memory-status snapshot,
// the platform's version facts and the version record they hand out. Each holds a
// snapshot taken when it was made, so any thread may read it. Getters return E_POINTER
// for a null output, else S_OK.
#pragma once

#include "umbrane/object_model.h"

namespace Umbrane {

struct IBuildInfo : IUnknown {
    static constexpr IID kIid = MakeGuid("8473B008-E26A-40AF-8F2D-47F8D0674B7E");
    virtual HRESULT GetBuildCode(int32_t* code) = 0;
    // Seconds since 1970 of the library's build moment, read as local time at UTC+3.
    virtual HRESULT GetBuildTime(int32_t* time) = 0;
    virtual HRESULT GetCompilerName(BSTR* name) = 0;
    virtual HRESULT GetArchitectureCode(int32_t* code) = 0;
    virtual HRESULT GetPlatformCode(int32_t* code) = 0;

  protected:
    ~IBuildInfo() = default;
};

struct IEnvironment : IUnknown {
    static constexpr IID kIid = MakeGuid("50D18AF1-4A85-49AC-82F8-3D4FF6291D9A");

  protected:
    ~IEnvironment() = default;
};

struct IMemoryStatus : IUnknown {
    static constexpr IID kIid = MakeGuid("6109A968-C883-48B0-8237-B150E1D7B26F");
    virtual HRESULT GetMemoryLoad(uint32_t* percent) = 0;
    virtual HRESULT GetTotalPhys(uint64_t* bytes) = 0;
    virtual HRESULT GetAvailPhys(uint64_t* bytes) = 0;
    virtual HRESULT GetTotalPageFile(uint64_t* bytes) = 0;
    virtual HRESULT GetAvailPageFile(uint64_t* bytes) = 0;
    virtual HRESULT GetTotalVirtual(uint64_t* bytes) = 0;
    virtual HRESULT GetAvailVirtual(uint64_t* bytes) = 0;

  protected:
    ~IMemoryStatus() = default;
};

struct IVersion : IUnknown {
    static constexpr IID kIid = MakeGuid("A9FA5CAB-0B81-4EF6-BA72-B7EE65A9B4E6");
    virtual HRESULT GetMajor(int32_t* value) = 0;
    virtual HRESULT GetMinor(int32_t* value) = 0;
    virtual HRESULT GetBuild(int32_t* value) = 0;
    virtual HRESULT GetRevision(int32_t* value) = 0;
    // The fields joined by "." up to the first absent (negative) one; a null BSTR when
    // that leaves nothing.
    virtual HRESULT ToString(BSTR* text) = 0;

  protected:
    ~IVersion() = default;
};

struct IPlatformInfo : IUnknown {
    static constexpr IID kIid = MakeGuid("F0662471-8E34-4695-9746-46FA05791915");
    virtual HRESULT GetPlatformCode(int32_t* code) = 0;
    virtual HRESULT GetArchitectureCode(int32_t* code) = 0;
    virtual HRESULT GetProductType(uint32_t* type) = 0;
    virtual HRESULT GetSuiteMask(uint32_t* mask) = 0;
    // A new version object: major, minor, build, (service pack major << 16) | minor.
    virtual HRESULT GetVersion(IVersion** version) = 0;
    // A new BSTR (empty, not null, when there is no service-pack text).
    virtual HRESULT GetServicePackText(BSTR* text) = 0;

  protected:
    ~IPlatformInfo() = default;
};

}  // namespace Umbrane
