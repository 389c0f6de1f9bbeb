// X.509 certificates as plain values: the wrappers through which the engine reads the
// signer certificates of an Authenticode signature and the server chain of a TLS
// connection.
//
// Every OpenSSL structure sits in a shared holder (OpenSsl::detail::SecurityObjectImpl).
// An owning holder frees its structure when the last copy goes. A holder of a part of
// another structure (the name inside a certificate, an entry inside a name) shares the
// ownership of that structure, so a name or entry never outlives the certificate it was
// read from. Only the "unowned" holder relies on its caller to keep the structure alive.
//
// The wrappers copy out, when they are made, everything a caller can ask for; afterwards
// they never change. They are values used by one thread at a time; copies may be released
// on any thread (the holders count atomically). Nothing here throws on bad or missing
// input: a missing certificate, name or stack gives the empty forms described below.
// Memory exhaustion raises std::bad_alloc; DateTime's own range error may escape from a
// certificate whose validity lies beyond year 9999.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "velnor/date_time.h"

namespace OpenSsl {
namespace detail {

template <class T>
class SecurityObjectImpl {
  public:
    SecurityObjectImpl() = default;

    // Frees object with release when the last copy goes; null gives an empty holder.
    static SecurityObjectImpl Owning(T* object, void (*release)(T*)) {
        SecurityObjectImpl h;
        if (object != nullptr) h.object_ = std::shared_ptr<T>(object, release);
        return h;
    }
    // object lives inside the structure that owner holds and keeps it alive.
    template <class Owner>
    static SecurityObjectImpl PartOf(const SecurityObjectImpl<Owner>& owner, T* object) {
        SecurityObjectImpl h;
        if (object != nullptr) h.object_ = std::shared_ptr<T>(owner.Shared(), object);
        return h;
    }
    // No release: the caller keeps object alive for as long as any copy is used.
    static SecurityObjectImpl Unowned(T* object) {
        SecurityObjectImpl h;
        if (object != nullptr) h.object_ = std::shared_ptr<T>(object, [](T*) {});
        return h;
    }

    T* Get() const noexcept { return object_.get(); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    const std::shared_ptr<T>& Shared() const noexcept { return object_; }

  private:
    std::shared_ptr<T> object_;
};

}  // namespace detail

// An EVP digest found by NID, or none.
class Evp {
  public:
    Evp() = default;  // no digest
    // EVP_get_digestbyname(OBJ_nid2sn(nid)); none when OpenSSL has no such digest.
    static Evp FromNid(int nid);

    const EVP_MD* Get() const noexcept { return digest_; }
    // The digest's short name ("SHA1", "SHA256", "MD5"); empty without a digest.
    std::string GetName() const;
    // Bytes of one digest; 0 without a digest.
    size_t GetSize() const;

  private:
    const EVP_MD* digest_ = nullptr;
};

// Object identifiers.
// From dotted decimal text only; an empty holder when the text is not one.
detail::SecurityObjectImpl<ASN1_OBJECT> ObjectFromText(const std::string& dotted);
// The dotted decimal text ("2.5.4.3"); empty for null.
std::string ToDottedText(const ASN1_OBJECT* object);
// OpenSSL's short name ("CN"), or the dotted text when OpenSSL has no name for it.
std::string ToShortName(const ASN1_OBJECT* object);
// OpenSSL's long name ("commonName"), or empty.
std::string ToLongName(const ASN1_OBJECT* object);

}  // namespace OpenSsl

namespace Umbrane::Cryptography {

// One attribute of a distinguished name.
class X500DistinguishedNameEntry {
  public:
    X500DistinguishedNameEntry() = default;  // the empty entry: no structure, empty texts
    explicit X500DistinguishedNameEntry(OpenSsl::detail::SecurityObjectImpl<X509_NAME_ENTRY> entry);

    // The process-wide empty entry: the "not found" result of look-ups.
    static const X500DistinguishedNameEntry& Empty() noexcept;

    X509_NAME_ENTRY* Get() const noexcept { return entry_.Get(); }
    const std::string& GetOid() const noexcept { return oid_; }  // dotted decimal
    const std::string& GetShortName() const noexcept { return shortName_; }
    // The value's bytes up to their first zero byte, unconverted.
    const std::string& GetValue() const noexcept { return value_; }

  private:
    OpenSsl::detail::SecurityObjectImpl<X509_NAME_ENTRY> entry_;
    std::string oid_;
    std::string shortName_;
    std::string value_;
};

class X500DistinguishedName {
  public:
    X500DistinguishedName() = default;  // no name: empty text, no entries
    explicit X500DistinguishedName(OpenSsl::detail::SecurityObjectImpl<X509_NAME> name);

    X509_NAME* Get() const noexcept { return name_.Get(); }
    // X509_NAME_oneline: "/C=TR/O=Org/CN=Name".
    const std::string& GetName() const noexcept { return text_; }
    const std::vector<X500DistinguishedNameEntry>& GetEntries() const noexcept { return entries_; }
    // The value of the first common name, else organisational unit, else organisation, else
    // e-mail address entry; empty when the name has none of them.
    std::string GetSimpleName() const;
    // The first entry with this short name or dotted identifier, else Empty().
    const X500DistinguishedNameEntry& FindByShortName(const std::string& shortName) const;
    const X500DistinguishedNameEntry& FindByOid(const std::string& dotted) const;

  private:
    OpenSsl::detail::SecurityObjectImpl<X509_NAME> name_;
    std::string text_;
    std::vector<X500DistinguishedNameEntry> entries_;
};

class X509Certificate {
  public:
    X509Certificate() = default;  // no certificate: empty names and bytes, times 0, version 0
    explicit X509Certificate(OpenSsl::detail::SecurityObjectImpl<X509> certificate);

    // A certificate that shares (X509_up_ref) the caller's structure.
    static X509Certificate Share(X509* certificate);
    // From DER or PEM bytes; the certificate of no certificate when they do not decode.
    static X509Certificate Decode(const void* data, size_t size);

    X509* Get() const noexcept { return certificate_.Get(); }
    const X500DistinguishedName& GetIssuerName() const noexcept { return issuer_; }
    const DateTime& GetNotAfter() const noexcept { return notAfter_; }
    const DateTime& GetNotBefore() const noexcept { return notBefore_; }
    // DER SubjectPublicKeyInfo.
    const std::vector<uint8_t>& GetPublicKey() const noexcept { return publicKey_; }
    // DER of the whole certificate.
    const std::vector<uint8_t>& GetRawData() const noexcept { return rawData_; }
    // Dotted identifier of the signature algorithm ("1.2.840.113549.1.1.11").
    const std::string& GetSignatureAlgorithm() const noexcept { return signatureAlgorithm_; }
    const X500DistinguishedName& GetSubjectName() const noexcept { return subject_; }
    // Content bytes of the serialNumber INTEGER as stored, most significant first.
    const std::vector<uint8_t>& GetSerialNumber() const noexcept { return serialNumber_; }
    // SHA-1 of the DER certificate (20 bytes).
    const std::vector<uint8_t>& GetThumbprint() const noexcept { return thumbprint_; }
    // 1 to 3; 0 for no certificate.
    int32_t GetVersion() const noexcept { return version_; }

  private:
    OpenSsl::detail::SecurityObjectImpl<X509> certificate_;
    X500DistinguishedName issuer_;
    DateTime notAfter_;
    DateTime notBefore_;
    std::vector<uint8_t> publicKey_;
    std::vector<uint8_t> rawData_;
    std::string signatureAlgorithm_;
    X500DistinguishedName subject_;
    std::vector<uint8_t> serialNumber_;
    std::vector<uint8_t> thumbprint_;
    int32_t version_ = 0;
};

// ASN.1 time to a UTC DateTime (ticks since 0001-01-01); DateTime value 0 when OpenSSL
// cannot compute the difference to 1970.
DateTime ToDateTime(const ASN1_TIME* time);

// A stack of certificates, in stack order.
class X509Chain {
  public:
    class const_iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = X509Certificate;
        using difference_type = std::ptrdiff_t;
        using pointer = const X509Certificate*;
        using reference = const X509Certificate&;

        const_iterator() = default;
        const_iterator(const X509Chain* chain, int index);
        reference operator*() const noexcept { return current_; }
        pointer operator->() const noexcept { return &current_; }
        const_iterator& operator++();
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            return a.index_ == b.index_;
        }

      private:
        const X509Chain* chain_ = nullptr;
        int index_ = 0;
        int count_ = 0;
        X509Certificate current_;
    };

    using value_type = X509Certificate;

    X509Chain() = default;  // no stack: count 0
    explicit X509Chain(OpenSsl::detail::SecurityObjectImpl<STACK_OF(X509)> stack)
        : stack_(std::move(stack)) {}

    // Owns the stack and one reference of each certificate on it (sk_X509_pop_free).
    static X509Chain Owning(STACK_OF(X509) * stack);

    STACK_OF(X509) * Get() const noexcept { return stack_.Get(); }
    int Count() const noexcept;
    // The certificate at index; the certificate of no certificate outside the stack.
    X509Certificate GetCertificate(int index) const;

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, Count()); }

  private:
    OpenSsl::detail::SecurityObjectImpl<STACK_OF(X509)> stack_;
};

}  // namespace Umbrane::Cryptography
