// The engine library's one export and its table of creatable classes.
//
// A class joins the library by adding one row here (its main interface's id, which is
// also its class id, and its creator). Classes whose code has not landed have no row, so
// CreateInstance answers for them as for any unknown class.
#include <algorithm>
#include <iterator>

#include "patch_object.h"
#include "scan_objects.h"
#include "umbrane/hash.h"
#include "umbrane/http.h"
#include "umbrane/impl/creators.h"
#include "umbrane/impl/unknown_impl.h"
#include "umbrane/information.h"
#include "umbrane/patch.h"

namespace {

using Umbrane::Impl::ObjectCreator;

struct ClassRow {
    GUID classId;
    ObjectCreator create;
};

// In the engine's documented order; the ids are distinct, so the order only fixes which
// rows are compared first.
constexpr ClassRow kClasses[] = {
    {Umbrane::IBuildInfo::kIid, &Umbrane::Impl::NewBuildInfo},
    {Umbrane::IUmbrane::kIid, &Umbrane::Impl::NewUmbrane},
    {Umbrane::IEnvironment::kIid, &Umbrane::Impl::NewEnvironment},
    {Umbrane::IMD5::kIid, &Umbrane::Impl::NewMD5HashAlgorithm},
    {Umbrane::ISHA1::kIid, &Umbrane::Impl::NewSHA1HashAlgorithm},
    {Umbrane::ISHA256::kIid, &Umbrane::Impl::NewSHA256HashAlgorithm},
    {Umbrane::IHMACSHA256::kIid, &Umbrane::Impl::NewHMACSHA256},
    {Umbrane::IPatch::kIid, &Umbrane::Impl::NewPatch},
    {Umbrane::IHttpClient::kIid, &Umbrane::Impl::NewHttpClient},
    {Umbrane::IHttpRequestMessage::kIid, &Umbrane::Impl::NewHttpRequestMessage},
    {Umbrane::IHttpParser::kIid, &Umbrane::Impl::NewHttpParser},
    {Umbrane::IMemoryStatus::kIid, &Umbrane::Impl::NewMemoryStatus},
    {Umbrane::IPlatformInfo::kIid, &Umbrane::Impl::NewPlatformInfo},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT CreateInstance(const GUID* classId,
                                                                         const GUID* interfaceId,
                                                                         void** object) {
    if (object == nullptr) return E_POINTER;
    if (classId == nullptr || interfaceId == nullptr) return E_INVALIDARG;
    const auto row = std::find_if(std::begin(kClasses), std::end(kClasses),
                                  [&](const ClassRow& r) { return r.classId == *classId; });
    if (row == std::end(kClasses)) return E_NOINTERFACE;
    return Umbrane::Impl::AtBoundary([&] {
        // The creator's reference keeps the object alive through QueryInterface; dropping
        // it afterwards destroys an object that did not answer for the interface.
        platform::com::ComPtr<IUnknown> made = row->create();
        void* answer = nullptr;
        const HRESULT hr = made->QueryInterface(*interfaceId, &answer);
        if (FAILED(hr)) {
            if (answer != nullptr) static_cast<IUnknown*>(answer)->Release();
            return hr;
        }
        *object = answer;
        return S_OK;
    });
}
