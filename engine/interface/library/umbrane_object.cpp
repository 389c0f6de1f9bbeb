// The engine object: checks state and arguments, converts texts, and wraps the core's
// values in the objects callers see.
#include <fcntl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/com/bstr.h"
#include "platform/unique_fd.h"
#include "scan_objects.h"
#include "umbrane/archive_scan.h"
#include "umbrane/cryptography/authenticode.h"
#include "umbrane/impl/digital_signature_object.h"
#include "umbrane/impl/unknown_impl.h"
#include "umbrane/memory_view.h"
#include "umbrane/pe_image.h"
#include "velnor/io/stream.h"
#include "velnor/text.h"

namespace Umbrane::Impl {
namespace {

using platform::com::ComPtr;

std::u16string FromBstr(BSTR text) {
    return Velnor::Text::CopyToFirstNul(platform::com::BstrView(text));
}

// The Authenticode signature of the PE file open as fd (mapped, never closed).
HRESULT SignatureOf(int fd, IDigitalSignature** signature) {
    auto view = std::make_shared<detail::MappedMemoryViewImpl>(fd);
    if (!view->IsValid() || view->GetSize() == 0) return E_ACCESSDENIED;
    const PeImage image(view);
    if (!image.IsValid()) return E_FAIL;
    using Cryptography::AuthenticodeState;
    // The object keeps the record, and with it the view: the file stays mapped until the
    // caller releases it.
    const Cryptography::AuthenticodeSignature verified(image);
    switch (verified.State()) {
        case AuthenticodeState::Valid:
        case AuthenticodeState::DigestMismatch:
        case AuthenticodeState::UnverifiedSigner:
            *signature = NewDigitalSignature(verified).Detach();
            return S_OK;
        case AuthenticodeState::InvalidImage:
        case AuthenticodeState::NoCertificateTable:
        case AuthenticodeState::ChecksumMismatch:
        case AuthenticodeState::NoPkcs7Entry:
        case AuthenticodeState::UndecodablePkcs7:
        case AuthenticodeState::NoSignedDigest:
            return E_FAIL;
        default:
            return E_UNEXPECTED;
    }
}

class UmbraneImpl final : public UnknownImpl<IUmbrane3, IUmbrane2, IUmbrane> {
  public:
    HRESULT GetName(BSTR* name) override {
        if (name == nullptr) return E_POINTER;
        *name = SysAllocString(u"Umbrane");
        return S_OK;
    }
    HRESULT GetVersion(int32_t* version) override {
        if (version == nullptr) return E_POINTER;
        *version = 8;
        return S_OK;
    }
    HRESULT Initialize(BSTR databaseFolder) override {
        if (initialized_) return E_INVALID_STATE;
        return AtBoundary([&] {
            core_.SetArchiveSettings(Umbrane::ReadArchiveSettings());
            if (!core_.Initialize(FromBstr(databaseFolder))) return E_FAIL;
            initialized_ = true;
            return S_OK;
        });
    }
    HRESULT GetDatabaseInfo(int32_t index, IDatabaseInfo** info) override {
        if (!initialized_) return E_INVALID_STATE;
        if (info == nullptr) return E_POINTER;
        if (index < 0 || static_cast<size_t>(index) >= core_.GetDatabaseCount())
            return E_INVALIDARG;
        return AtBoundary([&] {
            *info = NewDatabaseInfo(core_.GetDatabaseInfo(index)).Detach();
            return S_OK;
        });
    }
    HRESULT GetDatabaseCount(int32_t* count) override {
        if (!initialized_) return E_INVALID_STATE;
        if (count == nullptr) return E_POINTER;
        *count = static_cast<int32_t>(core_.GetDatabaseCount());
        return S_OK;
    }
    HRESULT ScanFileAsync(BSTR path, uint32_t flags, IFileScanTaskEventListener* listener,
                          ITask** task) override {
        if (!initialized_) return E_INVALID_STATE;
        if (path == nullptr) return E_INVALIDARG;
        if (task == nullptr) return E_POINTER;
        return AtBoundary([&] {
            auto work = core_.ScanFileAsync(FromBstr(path), flags, NewListenerObserver(listener));
            *task = NewFileScanTask(std::move(work)).Detach();
            return S_OK;
        });
    }
    HRESULT Reserved() override { return E_NOTIMPL; }
    HRESULT ScanUrlAsync(BSTR url, ITask** task) override {
        if (!initialized_) return E_INVALID_STATE;
        if (url == nullptr) return E_INVALIDARG;
        if (task == nullptr) return E_POINTER;
        return AtBoundary([&] {
            *task = NewUrlScanTask(core_.LookupUrl(FromBstr(url))).Detach();
            return S_OK;
        });
    }
    HRESULT ScanFile(BSTR path, int32_t flags, IFileScanResult** result) override {
        if (!initialized_) return E_INVALID_STATE;
        if (path == nullptr) return E_INVALIDARG;
        if (result == nullptr) return E_POINTER;
        return AtBoundary([&] {
            const ScanResult scanned = core_.ScanFile(FromBstr(path), static_cast<uint32_t>(flags));
            *result = NewFileScanResult(scanned).Detach();
            return S_OK;
        });
    }
    HRESULT ScanOpenFile(int32_t fd, uint64_t size, BSTR displayPath, int32_t flags,
                         IFileScanResult** result) override {
        if (!initialized_) return E_INVALID_STATE;
        if (fd < 0 || displayPath == nullptr) return E_INVALIDARG;
        if (result == nullptr) return E_POINTER;
        return AtBoundary([&] {
            const ScanResult scanned =
                core_.ScanOpenFile(fd, size, FromBstr(displayPath), static_cast<uint32_t>(flags));
            *result = NewFileScanResult(scanned).Detach();
            return S_OK;
        });
    }
    HRESULT ScanMemory(const uint8_t* data, uint64_t size, int32_t flags,
                       IFileScanResult** result) override {
        if (!initialized_) return E_INVALID_STATE;
        if (data == nullptr || result == nullptr) return E_POINTER;
        if (size == 0) return S_OK;
        return AtBoundary([&] {
            const ScanResult scanned = core_.ScanMemory(data, size, static_cast<uint32_t>(flags));
            *result = NewFileScanResult(scanned).Detach();
            return S_OK;
        });
    }
    HRESULT IsTemporaryPath(BSTR path) override {
        return AtBoundary([&] { return core_.IsTemporaryPath(FromBstr(path)) ? S_OK : S_FALSE; });
    }
    HRESULT ScanOpenFileAsync(int32_t fd, uint64_t size, BSTR displayPath, int32_t flags,
                              ITask** task) override {
        return StartOpenFileScan(fd, size, displayPath, flags, std::nullopt, task);
    }
    HRESULT ScanOpenFileAsyncWithin(int32_t fd, uint64_t size, BSTR displayPath, int32_t flags,
                                    int32_t milliseconds, ITask** task) override {
        if (milliseconds < 0) return E_INVALIDARG;
        return StartOpenFileScan(
            fd, size, displayPath, flags,
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds), task);
    }
    HRESULT GetDigitalSignature(BSTR path, IDigitalSignature** signature) override {
        if (path == nullptr || signature == nullptr) return E_POINTER;
        return AtBoundary([&]() -> HRESULT {
            Velnor::IO::FileStream file(FromBstr(path), 3, 1, 1);
            if (!file.CanRead()) return E_ACCESSDENIED;
            return SignatureOf(file.Descriptor(), signature);
        });
    }
    HRESULT GetOpenFileDigitalSignature(int32_t fd, IDigitalSignature** signature) override {
        if (fd < 0) return E_INVALIDARG;
        if (signature == nullptr) return E_POINTER;
        return AtBoundary([&] { return SignatureOf(fd, signature); });
    }

  private:
    HRESULT StartOpenFileScan(int32_t fd, uint64_t size, BSTR displayPath, int32_t flags,
                              std::optional<std::chrono::steady_clock::time_point> deadline,
                              ITask** task) {
        if (!initialized_) return E_INVALID_STATE;
        if (fd < 0 || displayPath == nullptr) return E_INVALIDARG;
        if (task == nullptr) return E_POINTER;
        return AtBoundary([&]() -> HRESULT {
            platform::UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!own) return E_FAIL;
            *task = NewOpenFileScanTask(core_, ComPtr<IUnknown>(static_cast<IUmbrane2*>(this)),
                                        std::move(own), size, FromBstr(displayPath),
                                        static_cast<uint32_t>(flags), deadline)
                        .Detach();
            return S_OK;
        });
    }

    bool initialized_ = false;
    Engine core_;
};

}  // namespace

ComPtr<IUnknown> NewUmbrane() {
    return ComPtr<IUnknown>::Attach(MakeObject<UmbraneImpl>().Detach());
}

}  // namespace Umbrane::Impl
