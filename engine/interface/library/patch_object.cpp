// The database patcher object. It lives in the library itself because it joins the
// interface layer to the scanning core's patch code, which builds on the interface layer.
#include "patch_object.h"

#include "umbrane/impl/unknown_impl.h"
#include "umbrane/patch.h"
#include "umbrane/patch/patch.h"
#include "velnor/io/path.h"
#include "velnor/text.h"

namespace Umbrane::Impl {
namespace {

std::u16string TextIn(BSTR text) {
    return Velnor::Text::CopyToFirstNul(platform::com::BstrView(text));
}

class PatchImpl final : public UnknownImpl<IPatch> {
  public:
    HRESULT Load(BSTR manifestPath) override {
        if (manifestPath == nullptr) return E_POINTER;
        return AtBoundary([&] {
            loaded_ = false;
            const std::u16string path = TextIn(manifestPath);
            const auto manifest = Umbrane::Patch::ReadManifest(path);
            if (!manifest) return E_FAIL;
            fromVersion_ = static_cast<int32_t>(manifest->from_version);
            toVersion_ = static_cast<int32_t>(manifest->to_version);
            entries_ = manifest->entries;
            folder_ = Velnor::IO::Path::GetDirectoryName(path);
            loaded_ = true;
            return S_OK;
        });
    }
    HRESULT GetFromVersion(int32_t* version) override { return Get(version, fromVersion_); }
    HRESULT GetToVersion(int32_t* version) override { return Get(version, toVersion_); }
    HRESULT Apply(BSTR sourceFolder, BSTR targetFolder) override {
        if (sourceFolder == nullptr || targetFolder == nullptr) return E_POINTER;
        if (!loaded_) return E_INVALID_STATE;
        return AtBoundary([&] {
            // The patch code reads the manifest again and checks every diff against it.
            return Umbrane::Patch::ApplyPatch(TextIn(sourceFolder), folder_, TextIn(targetFolder))
                       ? S_OK
                       : E_FAIL;
        });
    }

  private:
    HRESULT Get(int32_t* out, int32_t value) const {
        if (out == nullptr) return E_POINTER;
        if (!loaded_) return E_INVALID_STATE;
        *out = value;
        return S_OK;
    }

    std::u16string folder_;
    bool loaded_ = false;
    int32_t fromVersion_ = 0;
    int32_t toVersion_ = 0;
    std::vector<Umbrane::Patch::ManifestEntry> entries_;
};

}  // namespace

platform::com::ComPtr<IUnknown> NewPatch() {
    return platform::com::ComPtr<IUnknown>(MakeObject<PatchImpl>().Get());
}

}  // namespace Umbrane::Impl
