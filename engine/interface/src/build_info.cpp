#include <chrono>
#include <cstring>

#include "platform_codes.h"
#include "umbrane/impl/creators.h"
#include "umbrane/impl/unknown_impl.h"
#include "umbrane/information.h"

namespace Umbrane::Impl {
namespace {

using platform::com::ComPtr;

int Digits(const char* text, int at, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char c = text[at + i];
        value = value * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);  // __DATE__ pads with ' '
    }
    return value;
}

// The build moment from the compiler's date ("Mmm dd yyyy") and time ("hh:mm:ss") texts,
// read as local time three hours ahead of UTC, as the engine has always reported it.
int32_t BuildTime(const char* date, const char* time) {
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* found = nullptr;
    for (const char* m = kMonths; *m != '\0' && found == nullptr; m += 3) {
        if (std::strncmp(m, date, 3) == 0) found = m;
    }
    if (found == nullptr) return -10800;
    using namespace std::chrono;
    const year_month_day day{year{Digits(date, 7, 4)},
                             month{static_cast<unsigned>((found - kMonths) / 3 + 1)},
                             std::chrono::day{static_cast<unsigned>(Digits(date, 4, 2))}};
    if (!day.ok()) return -10800;
    const int64_t seconds = sys_seconds(sys_days(day)).time_since_epoch().count() +
                            Digits(time, 0, 2) * 3600 + Digits(time, 3, 2) * 60 +
                            Digits(time, 6, 2);
    return static_cast<int32_t>((seconds > 0 ? seconds : 0) - 10800);
}

constexpr char16_t kCompilerName[] =
#if defined(__clang__)
    u"clang " __clang_version__;
#else
    u"GCC " __VERSION__;
#endif

class BuildInfoImpl final : public UnknownImpl<IBuildInfo> {
  public:
    BuildInfoImpl() : buildTime_(BuildTime(__DATE__, __TIME__)) {}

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
