// Creating objects of in-process servers by class id, and the registration that says which
// library serves a class.
//
// A registration is one small file per class id: the braced upper-case GUID text as the
// file name, the server library's absolute path as its first line. Machine-wide ones live in
// $VELNOR_ROOT/etc/VELNOR/com/, per-user ones in $XDG_CONFIG_HOME/velnor/com/ (default
// ~/.config); a per-user registration wins, as the user's classes do on Windows.
//
// A registration names code that the creating process will run, so it is trusted only as
// far as the peers of the message pipes are: the file (not followed when it is a symbolic
// link) and the library it names must be regular files owned by root or by the calling
// process's own user (the second case is for tests and per-user installs), and neither may
// be writable by group or others. Libraries are loaded once and stay loaded.
//
// All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

inline constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;
inline constexpr uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;

inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);

// There are no apartments here: calls go straight to the object, and objects that fire
// events from threads of their own say so. Both always succeed.
HRESULT CoInitializeEx(void* reserved, uint32_t model);
void CoUninitialize();

// Finds the class's registration, loads its library, asks its DllGetClassObject for the
// class factory and the factory for the object. REGDB_E_CLASSNOTREG when no registration
// exists; E_ACCESSDENIED when the registration or its library fails the ownership rule;
// CO_E_DLLNOTFOUND when the library does not load; CO_E_ERRORINDLL when it has no
// DllGetClassObject; E_INVALIDARG for a context without CLSCTX_INPROC_SERVER; otherwise
// what the library answers. *object is null on every failure.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid,
                         void** object);

namespace platform::com {

enum class RegistrationScope { Machine, User };

// "{E40AF56A-1BF8-46D4-B796-8D90DC15F8E6}".
std::string GuidText(const GUID& guid);
// Where a class's registration file lives; empty for the user scope when neither
// XDG_CONFIG_HOME nor HOME is set.
std::string RegistrationPath(const CLSID& clsid, RegistrationScope scope);
// Writes the registration (mode 0644, its folder made 0755 when missing) in one rename, so
// a reader never sees half a file. library must be absolute. SELFREG_E_CLASS on failure.
HRESULT WriteRegistration(const CLSID& clsid, const std::string& library, RegistrationScope scope);
// Removes the registration; S_OK also when there was none.
HRESULT RemoveRegistration(const CLSID& clsid, RegistrationScope scope);

}  // namespace platform::com
