// The server side of libVelnor.Connector.so: what its exported entry points do. The library
// exports exactly DllGetClassObject, DllCanUnloadNow, DllRegisterServer, DllUnregisterServer
// and DllInstall, each a plain call of the function here.
#pragma once

#include "velnor/connector/interfaces.h"

namespace Velnor::Connector {

// E_POINTER for a null result; CLASS_E_CLASSNOTAVAILABLE for a class other than Connector;
// otherwise the process-wide class factory queried for iid. The factory refuses
// aggregation (CLASS_E_NOAGGREGATION).
HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
// S_OK when no object and no server lock remains, else S_FALSE.
HRESULT CanUnloadNow();
// Writes (or removes) the class's registration naming the library that holds this code,
// machine-wide or for the user (see platform/com/activation.h).
HRESULT RegisterServer(platform::com::RegistrationScope scope);
HRESULT UnregisterServer(platform::com::RegistrationScope scope);
// install: RegisterServer, and UnregisterServer when that fails; otherwise UnregisterServer.
// A command line "user" (any case, compared with its terminator, so "users" is not it)
// chooses the user's registration.
HRESULT Install(bool install, const OLECHAR* commandLine);

}  // namespace Velnor::Connector
