#include "platform/com/activation.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/locations.h"
#include "platform/user_folders.h"
#include "platform/unique_fd.h"

namespace {

using DllGetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);

// A file another user could have written, or that another user owns, could make this
// process run code of that user's choosing.
bool TrustedFile(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return false;
    if (info.st_uid != 0 && info.st_uid != ::getuid()) return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

enum class Lookup { Found, Missing, Refused };

Lookup ReadRegistration(const std::string& path, std::string& library) {
    if (path.empty()) return Lookup::Missing;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // A folder this user cannot enter (another user's home, say) holds no class for it.
    if (!fd) {
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES ? Lookup::Missing
                                                                      : Lookup::Refused;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !TrustedFile(info)) return Lookup::Refused;
    char buffer[4097];
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer - 1);
    if (n <= 0) return Lookup::Refused;
    std::string_view text(buffer, static_cast<size_t>(n));
    text = text.substr(0, text.find('\n'));
    if (text.empty() || text.front() != '/') return Lookup::Refused;
    library.assign(text);
    struct stat libraryInfo {};
    if (::stat(library.c_str(), &libraryInfo) != 0) return Lookup::Found;  // reported by the load
    return TrustedFile(libraryInfo) ? Lookup::Found : Lookup::Refused;
}

// Loaded libraries stay loaded: objects and class factories they made may outlive any
// count this layer could keep.
DllGetClassObjectFunction LoadServer(const std::string& library, HRESULT& error) {
    static std::mutex lock;
    static std::map<std::string, void*> loaded;
    std::lock_guard hold(lock);
    void*& handle = loaded[library];
    if (handle == nullptr) handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        loaded.erase(library);
        error = CO_E_DLLNOTFOUND;
        return nullptr;
    }
    auto entry = reinterpret_cast<DllGetClassObjectFunction>(::dlsym(handle, "DllGetClassObject"));
    if (entry == nullptr) error = CO_E_ERRORINDLL;
    return entry;
}

std::string UserConfigFolder() { return platform::UserFolder("XDG_CONFIG_HOME", ".config"); }

bool MakeFolders(const std::string& folder) {
    for (size_t at = 1; at != std::string::npos;) {
        at = folder.find('/', at + 1);
        std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

HRESULT CoInitializeEx(void*, uint32_t) { return S_OK; }
void CoUninitialize() {}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t context, REFIID iid,
                         void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if ((context & CLSCTX_INPROC_SERVER) == 0) return E_INVALIDARG;
    std::string library;
    Lookup found = Lookup::Missing;
    for (auto scope : {platform::com::RegistrationScope::User,
                       platform::com::RegistrationScope::Machine}) {
        found = ReadRegistration(platform::com::RegistrationPath(clsid, scope), library);
        if (found != Lookup::Missing) break;
    }
    if (found == Lookup::Missing) return REGDB_E_CLASSNOTREG;
    if (found == Lookup::Refused) return E_ACCESSDENIED;
    HRESULT error = S_OK;
    DllGetClassObjectFunction entry = LoadServer(library, error);
    if (entry == nullptr) return error;
    IClassFactory* factory = nullptr;
    HRESULT hr = entry(clsid, IClassFactory::kIid, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (factory == nullptr) return E_UNEXPECTED;
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

namespace platform::com {

std::string GuidText(const GUID& g) {
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string RegistrationPath(const CLSID& clsid, RegistrationScope scope) {
    if (scope == RegistrationScope::Machine) {
        return platform::UnderRoot(platform::locations::kComFolder) + "/" + GuidText(clsid);
    }
    std::string config = UserConfigFolder();
    return config.empty() ? std::string() : config + "/velnor/com/" + GuidText(clsid);
}

HRESULT WriteRegistration(const CLSID& clsid, const std::string& library,
                          RegistrationScope scope) {
    const std::string path = RegistrationPath(clsid, scope);
    if (path.empty() || library.empty() || library.front() != '/' ||
        library.find('\n') != std::string::npos) {
        return SELFREG_E_CLASS;
    }
    if (!MakeFolders(path.substr(0, path.rfind('/')))) return SELFREG_E_CLASS;
    const std::string partial = path + ".partial";
    ::unlink(partial.c_str());
    platform::UniqueFd fd(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return SELFREG_E_CLASS;
    const std::string text = library + "\n";
    bool written = ::fchmod(fd.Get(), 0644) == 0 &&
                   ::write(fd.Get(), text.data(), text.size()) ==
                       static_cast<ssize_t>(text.size()) &&
                   ::fsync(fd.Get()) == 0;
    fd.Reset();
    if (!written || ::rename(partial.c_str(), path.c_str()) != 0) {
        ::unlink(partial.c_str());
        return SELFREG_E_CLASS;
    }
    return S_OK;
}

HRESULT RemoveRegistration(const CLSID& clsid, RegistrationScope scope) {
    const std::string path = RegistrationPath(clsid, scope);
    if (path.empty()) return S_OK;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? S_OK : SELFREG_E_CLASS;
}

}  // namespace platform::com
