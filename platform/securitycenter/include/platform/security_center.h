// The system's security center, where a protection product registers itself and reports
// whether its real-time protection is on and its signatures are up to date.
//
// Linux has no such centre. The stand-in keeps the registration and the last reported
// status of each of the two product interfaces in a file under the run folder
// ($VELNOR_ROOT/run/velnor/security-center/<first|second>), so that tools and tests can
// see what the service reported. The retry rules of the callers (E_PENDING, "not
// registered") live with the callers; tests open a double through the same Opener.
//
// Results are HRESULTs; nothing throws. Each object is used by one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/com/hresult.h"

namespace platform::securitycenter {

// The centre is busy: the call is to be retried.
inline constexpr HRESULT kPending = static_cast<HRESULT>(0x8000000A);
// The product is not registered (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)).
inline constexpr HRESULT kNotRegistered = static_cast<HRESULT>(0x80070002);

enum class Interface { First, Second };

class IProductRegistration {
  public:
    virtual ~IProductRegistration() = default;
    virtual HRESULT Register(const std::u16string& executablePath,
                             const std::u16string& displayName) = 0;
    virtual HRESULT Unregister() = 0;
    // state 0: real-time protection on, 2: off; upToDate 1 when the signatures are current.
    virtual HRESULT ReportStatus(int32_t state, int32_t upToDate) = 0;
};

// Opens one interface of the centre: S_OK and the object, or a failure (E_PENDING to be
// retried) and no object.
using Opener = std::function<HRESULT(Interface, std::unique_ptr<IProductRegistration>&)>;

// The stand-in's opener.
HRESULT OpenStandIn(Interface which, std::unique_ptr<IProductRegistration>& out);

// What the stand-in holds for one interface.
struct StandInRecord {
    bool registered = false;
    std::string executablePath;  // UTF-8
    std::string displayName;
    int32_t state = -1;  // -1 until a status was reported
    int32_t upToDate = -1;
};
// Reads the record of one interface; a missing file gives the empty record.
StandInRecord ReadStandIn(Interface which);

}  // namespace platform::securitycenter
