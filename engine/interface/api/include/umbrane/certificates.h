// The engine's certificate objects: a certificate, its distinguished names and their
// entries, object identifiers, and a chain of certificates. Every object is a snapshot
// that never changes after it is made, so any thread may read it. Output pointers that are
// null give E_POINTER. Texts are UTF-8 inside and UTF-16 BSTRs at this boundary.
#pragma once

#include "umbrane/object_model.h"

namespace Umbrane {

struct IOid : IUnknown {
    static constexpr IID kIid = MakeGuid("10B3662E-761A-4286-8B99-A68EDAFFA697");
    virtual HRESULT GetLongName(BSTR* name) = 0;   // empty when OpenSSL has none
    virtual HRESULT GetShortName(BSTR* name) = 0;  // empty when OpenSSL has none
    virtual HRESULT GetValue(BSTR* dotted) = 0;    // "2.5.4.3"

  protected:
    ~IOid() = default;
};

struct IX500DistinguishedNameEntry : IUnknown {
    static constexpr IID kIid = MakeGuid("0EBA4B96-07F6-4A16-8C48-5A6021465B92");
    virtual HRESULT GetOid(IOid** oid) = 0;
    virtual HRESULT GetShortName(BSTR* name) = 0;  // null when empty
    virtual HRESULT GetValue(BSTR* value) = 0;     // null when empty

  protected:
    ~IX500DistinguishedNameEntry() = default;
};

// A list of entries: GetEnumerator is E_NOTIMPL; GetItem gives VT_UNKNOWN entries.
struct IX500DistinguishedName : IReadOnlyList {
    static constexpr IID kIid = MakeGuid("9491D7C7-542B-4D5C-910A-CEB801ABF3AC");
    virtual HRESULT GetName(BSTR* name) = 0;  // "/C=TR/CN=Name"
    // The first of common name, organisational unit, organisation, e-mail address.
    virtual HRESULT GetSimpleName(BSTR* name) = 0;
    // null: E_INVALIDARG; no such entry: E_FAIL.
    virtual HRESULT FindByShortName(BSTR shortName, IX500DistinguishedNameEntry** entry) = 0;
    // null: E_INVALIDARG; no such entry: E_NOTIMPL.
    virtual HRESULT FindByOid(IOid* oid, IX500DistinguishedNameEntry** entry) = 0;
    virtual HRESULT GetNameOrNull(BSTR* name) = 0;

  protected:
    ~IX500DistinguishedName() = default;
};

struct IX509Certificate : IUnknown {
    static constexpr IID kIid = MakeGuid("C30301EA-D957-46A0-B203-F73C2D8EAD09");
    virtual HRESULT GetIssuerName(IX500DistinguishedName** name) = 0;
    // FILETIME values (100 ns since 1601-01-01 UTC); a time before 1601: E_FAIL.
    virtual HRESULT GetNotAfter(uint64_t* fileTime) = 0;
    virtual HRESULT GetNotBefore(uint64_t* fileTime) = 0;
    virtual HRESULT GetPublicKey(SAFEARRAY** bytes) = 0;  // DER SubjectPublicKeyInfo
    virtual HRESULT GetRawData(SAFEARRAY** bytes) = 0;    // DER certificate
    virtual HRESULT GetSerialNumber(SAFEARRAY** bytes) = 0;
    virtual HRESULT GetSignatureAlgorithm(IOid** oid) = 0;
    virtual HRESULT GetSubjectName(IX500DistinguishedName** name) = 0;
    virtual HRESULT GetThumbprint(SAFEARRAY** bytes) = 0;  // SHA-1, 20 bytes
    virtual HRESULT GetVersion(int32_t* version) = 0;

  protected:
    ~IX509Certificate() = default;
};

// Certificates in chain order. GetItem outside the chain answers S_OK with a certificate
// object of no certificate.
struct IX509Chain : IReadOnlyList {
    static constexpr IID kIid = MakeGuid("A6A08434-B00A-4672-A619-EDCF709C48B1");

  protected:
    ~IX509Chain() = default;
};

}  // namespace Umbrane
