#include "velnor/install/security_center.h"

#include <thread>

#include "velnor/volumes/path.h"
#include "kestrin/string_util.h"

namespace Velnor::Install {

namespace {

constexpr int kMaxCalls = 10;
constexpr std::chrono::milliseconds kPause{500};

bool IsNotRegistered(HRESULT result) {
    return result == 2 || result == platform::securitycenter::kNotRegistered;
}

}  // namespace

SecurityCenter::SecurityCenter()
    : SecurityCenter(
          platform::securitycenter::OpenStandIn,
          [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
          DefaultExecutablePath()) {}

SecurityCenter::SecurityCenter(platform::securitycenter::Opener opener, Sleeper sleeper,
                               std::u16string executablePath)
    : opener_(std::move(opener)),
      sleep_(std::move(sleeper)),
      executablePath_(std::move(executablePath)) {}

std::u16string SecurityCenter::DefaultExecutablePath() {
    std::u16string program = Velnor::IO::Path::GetModulePath();
    Kestrin::StringUtil::TrimTrailingNulls(program);
    return Kestrin::IO::Path::Combine(Kestrin::IO::Path::GetDirectoryName(program),
                                      u"Velnor.Connector.Cli");
}

HRESULT SecurityCenter::WithRetries(const std::function<HRESULT()>& call) {
    HRESULT result = platform::securitycenter::kPending;
    for (int i = 0; i < kMaxCalls; ++i) {
        result = call();
        sleep_(kPause);
        if (result != platform::securitycenter::kPending) break;
    }
    return result;
}

HRESULT SecurityCenter::Open(Interface which, std::unique_ptr<Product>& product) {
    product.reset();
    HRESULT result = WithRetries([&] { return opener_(which, product); });
    if (result != S_OK) product.reset();
    return product ? S_OK : (result < 0 ? result : E_FAIL);
}

HRESULT SecurityCenter::ReportSecurityCenterStatus(int32_t state, bool upToDate) {
    int32_t flag = upToDate ? 1 : 0;
    HRESULT result = S_OK;
    for (int pass = 0; pass < kMaxCalls; ++pass) {
        std::unique_ptr<Product> product;
        result = Open(Interface::First, product);
        if (product) {
            result = WithRetries([&] { return product->ReportStatus(state, flag); });
            product.reset();
        }
        if (!IsNotRegistered(result)) {
            result = Open(Interface::Second, product);
            if (product) {
                result = WithRetries([&] { return product->ReportStatus(state, flag); });
                product.reset();
            }
            if (result >= 0) return S_OK;
            if (!IsNotRegistered(result)) return result;
        }
        sleep_(kPause);
        RegisterWithSecurityCenter();
    }
    return result;
}

HRESULT SecurityCenter::RegisterWithSecurityCenter() {
    HRESULT result = S_OK;
    for (Interface which : {Interface::First, Interface::Second}) {
        std::unique_ptr<Product> product;
        result = Open(which, product);
        if (!product) continue;
        result = WithRetries([&] {
            HRESULT registered = product->Register(executablePath_, std::u16string(kDisplayName));
            return registered < 0 ? registered : product->ReportStatus(0, 1);
        });
    }
    return result;
}

HRESULT SecurityCenter::UnregisterFromSecurityCenter() {
    std::unique_ptr<Product> product;
    HRESULT result = Open(Interface::First, product);
    if (!product) return result;
    result = WithRetries([&] { return product->Unregister(); });
    product.reset();
    if (result < 0) return result;
    result = Open(Interface::Second, product);
    if (product) result = WithRetries([&] { return product->Unregister(); });
    return result < 0 ? result : S_OK;
}

}  // namespace Velnor::Install
