// The service's dealings with the system's security center: registering the product,
// reporting whether real-time protection is on and the signatures current, and removing
// the registration at uninstallation. The centre answers E_PENDING while busy (the call
// is repeated, at most 10 calls, 500 ms apart) and "not registered" (2 or 0x80070002)
// when it does not know the product (the product is registered and the report repeated,
// at most 10 passes).
//
// Each call works only with objects of its own and may run on several threads at once.
// Results are HRESULTs; nothing throws or logs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/security_center.h"

namespace Velnor::Install {

class SecurityCenter {
  public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    // The stand-in centre and real sleeping.
    SecurityCenter();
    SecurityCenter(platform::securitycenter::Opener opener, Sleeper sleeper,
                   std::u16string executablePath);

    HRESULT ReportSecurityCenterStatus(int32_t state, bool upToDate);
    HRESULT RegisterWithSecurityCenter();
    HRESULT UnregisterFromSecurityCenter();

    // The product's registration: the command-line tool beside the service program, and
    // the display name.
    static std::u16string DefaultExecutablePath();
    static constexpr std::u16string_view kDisplayName = u"VELNOR Granite";

  private:
    using Interface = platform::securitycenter::Interface;
    using Product = platform::securitycenter::IProductRegistration;

    HRESULT Open(Interface which, std::unique_ptr<Product>& product);
    // Calls `call` until it answers other than E_PENDING, at most 10 times, pausing after each.
    HRESULT WithRetries(const std::function<HRESULT()>& call);

    platform::securitycenter::Opener opener_;
    Sleeper sleep_;
    std::u16string executablePath_;
};

}  // namespace Velnor::Install
