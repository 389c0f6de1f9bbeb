#include "velnor/connector/module.h"

#include <dlfcn.h>

#include "connector.h"

namespace Velnor::Connector {

namespace {

class ClassFactory final : public IClassFactory {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid != IClassFactory::kIid && iid != IUnknown::kIid) return E_NOINTERFACE;
        *object = this;
        AddRef();
        return S_OK;
    }
    // The factory lives as long as the process; counts are not needed.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // A part of another object is asked for by its own IUnknown alone, which the outer
        // object keeps to reach the part's interfaces.
        if (outer != nullptr && iid != IUnknown::kIid) return CLASS_E_NOAGGREGATION;
        if (outer != nullptr) {
            CConnector* part = nullptr;
            try {
                part = new CConnector(ConnectorPipeClient::Instance(), outer);
            } catch (...) {
            }
            if (part == nullptr) return E_OUTOFMEMORY;
            *object = part->NonDelegatingUnknown();  // the one reference it was made with
            return S_OK;
        }
        platform::com::ComPtr<CConnector> connector;
        try {
            connector = CConnector::Create(ConnectorPipeClient::Instance());
        } catch (...) {
        }
        if (!connector) return E_OUTOFMEMORY;
        return connector->QueryInterface(iid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) {
            ModuleLockCount().fetch_add(1);
        } else {
            ModuleLockCount().fetch_sub(1);
        }
        return S_OK;
    }
};

ClassFactory& Factory() {
    static ClassFactory factory;
    return factory;
}

std::string ThisLibrary() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ThisLibrary), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return info.dli_fname;
}

}  // namespace

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (clsid != ConnectorIds::kConnector) return CLASS_E_CLASSNOTAVAILABLE;
    return Factory().QueryInterface(iid, object);
}

HRESULT CanUnloadNow() { return ModuleLockCount().load() == 0 ? S_OK : S_FALSE; }

HRESULT RegisterServer(platform::com::RegistrationScope scope) {
    const std::string library = ThisLibrary();
    if (library.empty() || library.front() != '/') return SELFREG_E_CLASS;
    return platform::com::WriteRegistration(ConnectorIds::kConnector, library, scope);
}

HRESULT UnregisterServer(platform::com::RegistrationScope scope) {
    return platform::com::RemoveRegistration(ConnectorIds::kConnector, scope);
}

HRESULT Install(bool install, const OLECHAR* commandLine) {
    auto scope = platform::com::RegistrationScope::Machine;
    if (commandLine != nullptr) {
        // Five characters, the terminator included: "user" matches, "users" does not.
        static constexpr char16_t kUser[] = u"user";
        bool same = true;
        for (int i = 0; i < 5 && same; ++i) {
            char16_t c = commandLine[i];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            same = c == kUser[i];
            if (commandLine[i] == u'\0') break;
        }
        if (same) scope = platform::com::RegistrationScope::User;
    }
    if (!install) return UnregisterServer(scope);
    HRESULT hr = RegisterServer(scope);
    if (FAILED(hr)) UnregisterServer(scope);
    return hr;
}

}  // namespace Velnor::Connector
