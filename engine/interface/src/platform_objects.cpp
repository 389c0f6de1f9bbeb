// The information objects over the platform's facts: memory status, operating-system
// version, and the version record they report it in. Each is a snapshot taken when the
// object is made.
#include "platform_codes.h"
#include "umbrane/impl/creators.h"
#include "umbrane/impl/unknown_impl.h"
#include "umbrane/information.h"
#include "velnor/platform_info.h"

namespace Umbrane::Impl {
namespace {

using platform::com::ComPtr;

template <class T>
HRESULT Put(T* out, T value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

class MemoryStatusImpl final : public UnknownImpl<IMemoryStatus> {
  public:
    // A failed reading leaves every figure 0.
    MemoryStatusImpl() { Velnor::Platform::GetMemoryStatus(status_); }

    HRESULT GetMemoryLoad(uint32_t* percent) override { return Put(percent, status_.memoryLoad); }
    HRESULT GetTotalPhys(uint64_t* bytes) override { return Put(bytes, status_.totalPhys); }
    HRESULT GetAvailPhys(uint64_t* bytes) override { return Put(bytes, status_.availPhys); }
    HRESULT GetTotalPageFile(uint64_t* bytes) override { return Put(bytes, status_.totalPageFile); }
    HRESULT GetAvailPageFile(uint64_t* bytes) override { return Put(bytes, status_.availPageFile); }
    HRESULT GetTotalVirtual(uint64_t* bytes) override { return Put(bytes, status_.totalVirtual); }
    HRESULT GetAvailVirtual(uint64_t* bytes) override { return Put(bytes, status_.availVirtual); }

  private:
    Velnor::Platform::MemoryStatus status_;
};

class VersionImpl final : public UnknownImpl<IVersion> {
  public:
    explicit VersionImpl(const Velnor::Version& version) : version_(version) {}

    HRESULT GetMajor(int32_t* value) override { return Put(value, version_.major); }
    HRESULT GetMinor(int32_t* value) override { return Put(value, version_.minor); }
    HRESULT GetBuild(int32_t* value) override { return Put(value, version_.build); }
    HRESULT GetRevision(int32_t* value) override { return Put(value, version_.revision); }
    HRESULT ToString(BSTR* text) override {
        if (text == nullptr) return E_POINTER;
        std::u16string dotted;
        for (int32_t field : {version_.major, version_.minor, version_.build, version_.revision}) {
            if (field < 0) break;
            if (!dotted.empty()) dotted += u'.';
            for (char c : std::to_string(field)) dotted += static_cast<char16_t>(c);
        }
        *text = nullptr;
        if (dotted.empty()) return S_OK;
        *text = SysAllocStringLen(dotted.data(), static_cast<uint32_t>(dotted.size()));
        return *text != nullptr ? S_OK : E_OUTOFMEMORY;
    }

  private:
    Velnor::Version version_;
};

class PlatformInfoImpl final : public UnknownImpl<IPlatformInfo> {
  public:
    PlatformInfoImpl() : os_(Velnor::Platform::GetOsVersion()) {}

    HRESULT GetPlatformCode(int32_t* code) override { return Put(code, kPlatformCode); }
    HRESULT GetArchitectureCode(int32_t* code) override { return Put(code, kArchitectureCode); }
    HRESULT GetProductType(uint32_t* type) override {
        return Put(type, static_cast<uint32_t>(os_.productType));
    }
    HRESULT GetSuiteMask(uint32_t* mask) override {
        return Put(mask, static_cast<uint32_t>(os_.suiteMask));
    }
    HRESULT GetVersion(IVersion** version) override {
        if (version == nullptr) return E_POINTER;
        return AtBoundary([&] {
            Velnor::Version record;
            record.major = static_cast<int32_t>(os_.majorVersion);
            record.minor = static_cast<int32_t>(os_.minorVersion);
            record.build = static_cast<int32_t>(os_.buildNumber);
            record.revision = (int32_t{os_.servicePackMajor} << 16) | os_.servicePackMinor;
            *version = NewVersion(record).Detach();
            return S_OK;
        });
    }
    HRESULT GetServicePackText(BSTR* text) override {
        if (text == nullptr) return E_POINTER;
        // An empty text still gives a BSTR (an empty one), as callers expect.
        *text = SysAllocStringLen(os_.servicePack.data(),
                                  static_cast<uint32_t>(os_.servicePack.size()));
        return *text != nullptr ? S_OK : E_OUTOFMEMORY;
    }

  private:
    Velnor::Platform::OsVersionInfo os_;
};

}  // namespace

ComPtr<IVersion> NewVersion(const Velnor::Version& version) {
    return ComPtr<IVersion>(MakeObject<VersionImpl>(version).Get());
}
ComPtr<IUnknown> NewMemoryStatus() {
    return ComPtr<IUnknown>(MakeObject<MemoryStatusImpl>().Get());
}
ComPtr<IUnknown> NewPlatformInfo() {
    return ComPtr<IUnknown>(MakeObject<PlatformInfoImpl>().Get());
}

}  // namespace Umbrane::Impl
