#include <cstdint>

#include "platform_codes.h"
#include "umbrane/impl/creators.h"
#include "umbrane/impl/unknown_impl.h"
#include "umbrane/information.h"

namespace Umbrane::Impl {
namespace {

using platform::com::ComPtr;

// The build moment (the build's fixed time: SOURCE_DATE_EPOCH, or the date of the
// packages' changelog entry), reported as a local time three hours ahead of UTC, as the
// engine has always reported it.
constexpr int32_t kBuildTime = static_cast<int32_t>(int64_t{VELNOR_BUILD_EPOCH} - 10800);

constexpr char16_t kCompilerName[] =
#if defined(__clang__)
    u"clang " __clang_version__;
#else
    u"GCC " __VERSION__;
#endif

class BuildInfoImpl final : public UnknownImpl<IBuildInfo> {
  public:
    BuildInfoImpl() : buildTime_(kBuildTime) {}

    HRESULT GetBuildCode(int32_t* code) override { return Put(code, 0); }
    HRESULT GetBuildTime(int32_t* time) override { return Put(time, buildTime_); }
    HRESULT GetCompilerName(BSTR* name) override {
        if (name == nullptr) return E_POINTER;
        *name = SysAllocString(kCompilerName);
        return *name != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetArchitectureCode(int32_t* code) override { return Put(code, kArchitectureCode); }
    HRESULT GetPlatformCode(int32_t* code) override { return Put(code, kPlatformCode); }

  private:
    static HRESULT Put(int32_t* out, int32_t value) {
        if (out == nullptr) return E_POINTER;
        *out = value;
        return S_OK;
    }
    int32_t buildTime_;
};

class EnvironmentImpl final : public UnknownImpl<IEnvironment> {};

}  // namespace

ComPtr<IUnknown> NewBuildInfo() { return ComPtr<IUnknown>(MakeObject<BuildInfoImpl>().Get()); }
ComPtr<IUnknown> NewEnvironment() { return ComPtr<IUnknown>(MakeObject<EnvironmentImpl>().Get()); }

}  // namespace Umbrane::Impl
