// The certificate, distinguished-name, entry, identifier and chain objects: snapshots over
// the X.509 wrappers, shared by the HTTP client's certificate callback and the signature
// objects.
#include "com_values.h"
#include "umbrane/certificates.h"
#include "umbrane/cryptography/x509.h"
#include "umbrane/impl/creators.h"
#include "umbrane/impl/enumerable.h"
#include "umbrane/impl/unknown_impl.h"

namespace Umbrane::Impl {
namespace {

using Cryptography::X500DistinguishedName;
using Cryptography::X500DistinguishedNameEntry;
using Cryptography::X509Certificate;
using platform::com::ComPtr;

class OidImpl final : public UnknownImpl<IOid> {
  public:
    explicit OidImpl(const std::string& dotted) : value_(dotted) {
        const auto object = OpenSsl::ObjectFromText(dotted);
        longName_ = OpenSsl::ToLongName(object.Get());
        // Only a name OpenSSL knows; the dotted fallback of entries is not a name.
        const std::string shortName = OpenSsl::ToShortName(object.Get());
        if (shortName != dotted) shortName_ = shortName;
    }
    HRESULT GetLongName(BSTR* name) override { return Out(longName_, name); }
    HRESULT GetShortName(BSTR* name) override { return Out(shortName_, name); }
    HRESULT GetValue(BSTR* dotted) override { return Out(value_, dotted); }

  private:
    // An allocated BSTR, empty rather than null.
    static HRESULT Out(const std::string& text, BSTR* out) {
        if (out == nullptr) return E_POINTER;
        return AtBoundary([&] {
            const std::u16string wide = Velnor::Text::FromUtf8(text);
            *out = platform::com::MakeBstr(wide).release();
            return S_OK;
        });
    }

    std::string value_;
    std::string longName_;
    std::string shortName_;
};

HRESULT NewOid(const std::string& dotted, IOid** out) {
    if (out == nullptr) return E_POINTER;
    return AtBoundary([&] { return HandOut(MakeObject<OidImpl>(dotted), out); });
}

class X500DistinguishedNameEntryImpl final : public UnknownImpl<IX500DistinguishedNameEntry> {
  public:
    explicit X500DistinguishedNameEntryImpl(X500DistinguishedNameEntry entry)
        : entry_(std::move(entry)) {}
    HRESULT GetOid(IOid** oid) override { return NewOid(entry_.GetOid(), oid); }
    HRESULT GetShortName(BSTR* name) override {
        return AtBoundary([&] { return Utf8Out(entry_.GetShortName(), name); });
    }
    HRESULT GetValue(BSTR* value) override {
        return AtBoundary([&] { return Utf8Out(entry_.GetValue(), value); });
    }

  private:
    X500DistinguishedNameEntry entry_;
};

HRESULT HandOutEntry(const X500DistinguishedNameEntry& entry, IX500DistinguishedNameEntry** out,
                     HRESULT missing) {
    if (entry.Get() == nullptr) return missing;
    return AtBoundary(
        [&] { return HandOut(MakeObject<X500DistinguishedNameEntryImpl>(entry), out); });
}

class X500DistinguishedNameImpl final
    : public UnknownImpl<IX500DistinguishedName, IReadOnlyList, IReadOnlyCollection, IEnumerable> {
  public:
    explicit X500DistinguishedNameImpl(X500DistinguishedName name) : name_(std::move(name)) {}

    HRESULT GetEnumerator(IEnumVARIANT**) override { return E_NOTIMPL; }
    HRESULT GetCount(int32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<int32_t>(name_.GetEntries().size());
        return S_OK;
    }
    HRESULT GetItem(int32_t index, VARIANT* item) override {
        const auto& entries = name_.GetEntries();
        if (index < 0 || static_cast<size_t>(index) >= entries.size()) return E_BOUNDS;
        if (item == nullptr) return E_POINTER;
        if (entries[static_cast<size_t>(index)].Get() == nullptr) return E_FAIL;
        return AtBoundary([&] {
            auto entry =
                MakeObject<X500DistinguishedNameEntryImpl>(entries[static_cast<size_t>(index)]);
            const HRESULT hr = VariantClear(item);
            if (FAILED(hr)) return hr;
            PutUnknown(entry.Get(), item);
            return S_OK;
        });
    }
    HRESULT GetName(BSTR* name) override {
        if (name == nullptr) return E_POINTER;
        return AtBoundary([&] {
            *name = platform::com::MakeBstr(Velnor::Text::FromUtf8(name_.GetName())).release();
            return S_OK;
        });
    }
    HRESULT GetSimpleName(BSTR* name) override {
        if (name == nullptr) return E_POINTER;
        return AtBoundary([&] {
            *name =
                platform::com::MakeBstr(Velnor::Text::FromUtf8(name_.GetSimpleName())).release();
            return S_OK;
        });
    }
    HRESULT FindByShortName(BSTR shortName, IX500DistinguishedNameEntry** entry) override {
        if (shortName == nullptr) return E_INVALIDARG;
        if (entry == nullptr) return E_POINTER;
        return HandOutEntry(name_.FindByShortName(Utf8In(shortName)), entry, E_FAIL);
    }
    HRESULT FindByOid(IOid* oid, IX500DistinguishedNameEntry** entry) override {
        if (oid == nullptr) return E_INVALIDARG;
        if (entry == nullptr) return E_POINTER;
        BSTR dotted = nullptr;
        const HRESULT hr = oid->GetValue(&dotted);
        if (FAILED(hr)) return hr;
        const platform::com::UniqueBstr owned(dotted);
        return HandOutEntry(name_.FindByOid(Utf8In(dotted)), entry, E_NOTIMPL);
    }
    HRESULT GetNameOrNull(BSTR* name) override {
        return AtBoundary([&] { return Utf8Out(name_.GetName(), name); });
    }

  private:
    X500DistinguishedName name_;
};

HRESULT NewName(const X500DistinguishedName& name, IX500DistinguishedName** out) {
    if (out == nullptr) return E_POINTER;
    return AtBoundary([&] { return HandOut(MakeObject<X500DistinguishedNameImpl>(name), out); });
}

class X509CertificateImpl final : public UnknownImpl<IX509Certificate> {
  public:
    explicit X509CertificateImpl(X509Certificate certificate)
        : certificate_(std::move(certificate)) {}

    HRESULT GetIssuerName(IX500DistinguishedName** name) override {
        return NewName(certificate_.GetIssuerName(), name);
    }
    HRESULT GetNotAfter(uint64_t* fileTime) override {
        return FileTime(certificate_.GetNotAfter(), fileTime);
    }
    HRESULT GetNotBefore(uint64_t* fileTime) override {
        return FileTime(certificate_.GetNotBefore(), fileTime);
    }
    HRESULT GetPublicKey(SAFEARRAY** bytes) override {
        return AtBoundary([&] { return BytesOut(certificate_.GetPublicKey(), bytes); });
    }
    HRESULT GetRawData(SAFEARRAY** bytes) override {
        return AtBoundary([&] { return BytesOut(certificate_.GetRawData(), bytes); });
    }
    HRESULT GetSerialNumber(SAFEARRAY** bytes) override {
        return AtBoundary([&] { return BytesOut(certificate_.GetSerialNumber(), bytes); });
    }
    HRESULT GetSignatureAlgorithm(IOid** oid) override {
        return NewOid(certificate_.GetSignatureAlgorithm(), oid);
    }
    HRESULT GetSubjectName(IX500DistinguishedName** name) override {
        return NewName(certificate_.GetSubjectName(), name);
    }
    HRESULT GetThumbprint(SAFEARRAY** bytes) override {
        return AtBoundary([&] { return BytesOut(certificate_.GetThumbprint(), bytes); });
    }
    HRESULT GetVersion(int32_t* version) override {
        if (version == nullptr) return E_POINTER;
        *version = certificate_.GetVersion();
        return S_OK;
    }

  private:
    static HRESULT FileTime(const DateTime& time, uint64_t* out) {
        if (out == nullptr) return E_POINTER;
        try {
            *out = time.ToFileTimeUtc();
            return S_OK;
        } catch (const std::exception&) {
            return E_FAIL;  // before 1601: no FILETIME can tell it
        }
    }

    X509Certificate certificate_;
};

class X509ChainImpl final : public UnknownImpl<IX509Chain> {
  public:
    explicit X509ChainImpl(Cryptography::X509Chain chain) : chain_(std::move(chain)) {}

    HRESULT GetEnumerator(IEnumVARIANT** enumerator) override {
        return NewEnumerator<Cryptography::X509Chain>(
            &chain_,
            [](const X509Certificate& certificate, VARIANT* out) {
                PutUnknown(NewX509Certificate(certificate).Get(), out);
                return S_OK;
            },
            enumerator);
    }
    HRESULT GetCount(int32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = chain_.Count();
        return S_OK;
    }
    HRESULT GetItem(int32_t index, VARIANT* item) override {
        if (item == nullptr) return E_POINTER;
        return AtBoundary([&] {
            // Outside the chain: a certificate object of no certificate, not an error.
            auto certificate = NewX509Certificate(chain_.GetCertificate(index));
            const HRESULT hr = VariantClear(item);
            if (FAILED(hr)) return hr;
            PutUnknown(certificate.Get(), item);
            return S_OK;
        });
    }

  private:
    Cryptography::X509Chain chain_;
};

}  // namespace

ComPtr<IX509Certificate> NewX509Certificate(const X509Certificate& certificate) {
    return ComPtr<IX509Certificate>(MakeObject<X509CertificateImpl>(certificate).Get());
}

ComPtr<IX509Chain> NewX509Chain(const Cryptography::X509Chain& chain) {
    return ComPtr<IX509Chain>(MakeObject<X509ChainImpl>(chain).Get());
}

}  // namespace Umbrane::Impl
