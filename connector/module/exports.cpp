// The exported entry points of libVelnor.Connector.so; everything else stays inside.
#include "velnor/connector/module.h"

#define VELNOR_EXPORT extern "C" __attribute__((visibility("default")))

VELNOR_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return Velnor::Connector::GetClassObject(clsid, iid, object);
}
VELNOR_EXPORT HRESULT DllCanUnloadNow() { return Velnor::Connector::CanUnloadNow(); }
VELNOR_EXPORT HRESULT DllRegisterServer() {
    return Velnor::Connector::RegisterServer(platform::com::RegistrationScope::Machine);
}
VELNOR_EXPORT HRESULT DllUnregisterServer() {
    return Velnor::Connector::UnregisterServer(platform::com::RegistrationScope::Machine);
}
VELNOR_EXPORT HRESULT DllInstall(BOOL install, const OLECHAR* commandLine) {
    return Velnor::Connector::Install(install != 0, commandLine);
}
