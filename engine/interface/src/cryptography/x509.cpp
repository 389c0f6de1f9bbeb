#include "umbrane/cryptography/x509.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

namespace OpenSsl {

Evp Evp::FromNid(int nid) {
    Evp evp;
    if (const char* name = OBJ_nid2sn(nid)) evp.digest_ = EVP_get_digestbyname(name);
    return evp;
}

std::string Evp::GetName() const {
    if (digest_ == nullptr) return {};
    const char* name = OBJ_nid2sn(EVP_MD_get_type(digest_));
    return name != nullptr ? name : "";
}

size_t Evp::GetSize() const {
    return digest_ != nullptr ? static_cast<size_t>(EVP_MD_get_size(digest_)) : 0;
}

detail::SecurityObjectImpl<ASN1_OBJECT> ObjectFromText(const std::string& dotted) {
    return detail::SecurityObjectImpl<ASN1_OBJECT>::Owning(OBJ_txt2obj(dotted.c_str(), 1),
                                                           ASN1_OBJECT_free);
}

std::string ToDottedText(const ASN1_OBJECT* object) {
    if (object == nullptr) return {};
    // OBJ_obj2txt tells the length it needs, so one retry with that size always fits.
    std::string text(100, '\0');
    int n = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object, 1);
    if (n < 0) return {};
    if (static_cast<size_t>(n) >= text.size()) {
        text.assign(static_cast<size_t>(n) + 1, '\0');
        n = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object, 1);
        if (n < 0) return {};
    }
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string ToShortName(const ASN1_OBJECT* object) {
    if (object == nullptr) return {};
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) {
        if (const char* name = OBJ_nid2sn(nid)) return name;
    }
    std::array<char, 80> buffer{};
    const int n = i2t_ASN1_OBJECT(buffer.data(), static_cast<int>(buffer.size()), object);
    if (n <= 0) return {};
    return std::string(buffer.data(), std::min<size_t>(static_cast<size_t>(n), buffer.size() - 1));
}

std::string ToLongName(const ASN1_OBJECT* object) {
    if (object == nullptr) return {};
    const int nid = OBJ_obj2nid(object);
    if (nid == NID_undef) return {};
    const char* name = OBJ_nid2ln(nid);
    return name != nullptr ? name : "";
}

}  // namespace OpenSsl

namespace Umbrane::Cryptography {

using OpenSsl::detail::SecurityObjectImpl;

namespace {

// i2d into a fresh vector; empty when OpenSSL fails.
template <class T, class Encoder>
std::vector<uint8_t> Encode(T* object, Encoder encode) {
    if (object == nullptr) return {};
    unsigned char* out = nullptr;
    const int n = encode(object, &out);
    if (n <= 0 || out == nullptr) return {};
    std::vector<uint8_t> bytes(out, out + n);
    OPENSSL_free(out);
    return bytes;
}

}  // namespace

X500DistinguishedNameEntry::X500DistinguishedNameEntry(SecurityObjectImpl<X509_NAME_ENTRY> entry)
    : entry_(std::move(entry)) {
    if (!entry_) return;
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry_.Get());
    oid_ = OpenSsl::ToDottedText(object);
    shortName_ = OpenSsl::ToShortName(object);
    if (const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry_.Get())) {
        const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
        const size_t length = static_cast<size_t>(ASN1_STRING_length(data));
        if (bytes != nullptr) value_.assign(bytes, strnlen(bytes, length));
    }
}

const X500DistinguishedNameEntry& X500DistinguishedNameEntry::Empty() noexcept {
    static const X500DistinguishedNameEntry empty;
    return empty;
}

X500DistinguishedName::X500DistinguishedName(SecurityObjectImpl<X509_NAME> name)
    : name_(std::move(name)) {
    if (!name_) return;
    if (char* line = X509_NAME_oneline(name_.Get(), nullptr, 0)) {
        text_ = line;
        OPENSSL_free(line);
    }
    const int count = X509_NAME_entry_count(name_.Get());
    entries_.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        entries_.emplace_back(SecurityObjectImpl<X509_NAME_ENTRY>::PartOf(
            name_, X509_NAME_get_entry(name_.Get(), i)));
    }
}

std::string X500DistinguishedName::GetSimpleName() const {
    for (const char* oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1"}) {
        const X500DistinguishedNameEntry& entry = FindByOid(oid);
        if (&entry != &X500DistinguishedNameEntry::Empty()) return entry.GetValue();
    }
    return {};
}

const X500DistinguishedNameEntry& X500DistinguishedName::FindByShortName(
    const std::string& shortName) const {
    for (const auto& entry : entries_) {
        if (entry.GetShortName() == shortName) return entry;
    }
    return X500DistinguishedNameEntry::Empty();
}

const X500DistinguishedNameEntry& X500DistinguishedName::FindByOid(
    const std::string& dotted) const {
    for (const auto& entry : entries_) {
        if (entry.GetOid() == dotted) return entry;
    }
    return X500DistinguishedNameEntry::Empty();
}

DateTime ToDateTime(const ASN1_TIME* time) {
    constexpr uint64_t kUnixEpochTicks = 621355968000000000;
    int days = 0;
    int seconds = 0;
    ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
    const bool known =
        epoch != nullptr && time != nullptr && ASN1_TIME_diff(&days, &seconds, epoch, time) == 1;
    ASN1_TIME_free(epoch);
    if (!known) return DateTime();
    return DateTime(kUnixEpochTicks, DateTimeKind::Utc).Add(days, 86400000).Add(seconds, 1000);
}

X509Certificate::X509Certificate(SecurityObjectImpl<X509> certificate)
    : certificate_(std::move(certificate)) {
    X509* x = certificate_.Get();
    if (x == nullptr) return;
    issuer_ = X500DistinguishedName(
        SecurityObjectImpl<X509_NAME>::PartOf(certificate_, X509_get_issuer_name(x)));
    notAfter_ = ToDateTime(X509_get0_notAfter(x));
    notBefore_ = ToDateTime(X509_get0_notBefore(x));
    publicKey_ = Encode(X509_get0_pubkey(x),
                        [](EVP_PKEY* key, unsigned char** out) { return i2d_PUBKEY(key, out); });
    rawData_ = Encode(x, [](X509* c, unsigned char** out) { return i2d_X509(c, out); });
    const X509_ALGOR* algorithm = X509_get0_tbs_sigalg(x);
    if (algorithm != nullptr) {
        const ASN1_OBJECT* object = nullptr;
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
        signatureAlgorithm_ = OpenSsl::ToDottedText(object);
    }
    subject_ = X500DistinguishedName(
        SecurityObjectImpl<X509_NAME>::PartOf(certificate_, X509_get_subject_name(x)));
    if (const ASN1_INTEGER* serial = X509_get0_serialNumber(x)) {
        const unsigned char* bytes = ASN1_STRING_get0_data(serial);
        serialNumber_.assign(bytes, bytes + ASN1_STRING_length(serial));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestSize = 0;
    if (X509_digest(x, EVP_sha1(), digest.data(), &digestSize) == 1) {
        thumbprint_.assign(digest.begin(), digest.begin() + digestSize);
    }
    version_ = static_cast<int32_t>(X509_get_version(x)) + 1;
}

X509Certificate X509Certificate::Share(X509* certificate) {
    if (certificate == nullptr || X509_up_ref(certificate) != 1) return {};
    return X509Certificate(SecurityObjectImpl<X509>::Owning(certificate, X509_free));
}

X509Certificate X509Certificate::Decode(const void* data, size_t size) {
    if (data == nullptr || size == 0 || size > static_cast<size_t>(INT32_MAX)) return {};
    const auto* bytes = static_cast<const unsigned char*>(data);
    X509* x = d2i_X509(nullptr, &bytes, static_cast<long>(size));
    if (x == nullptr) {
        BIO* bio = BIO_new_mem_buf(data, static_cast<int>(size));
        if (bio != nullptr) x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    return X509Certificate(SecurityObjectImpl<X509>::Owning(x, X509_free));
}

X509Chain X509Chain::Owning(STACK_OF(X509) * stack) {
    return X509Chain(SecurityObjectImpl<STACK_OF(X509)>::Owning(
        stack, [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }));
}

int X509Chain::Count() const noexcept {
    return stack_ ? std::max(sk_X509_num(stack_.Get()), 0) : 0;
}

X509Certificate X509Chain::GetCertificate(int index) const {
    if (index < 0 || index >= Count()) return {};
    // A certificate taken out of the chain shares the structure, so it may outlive a chain
    // that only borrowed it (the chain of a TLS handshake lives only during the callback).
    return X509Certificate::Share(sk_X509_value(stack_.Get(), index));
}

X509Chain::const_iterator::const_iterator(const X509Chain* chain, int index)
    : chain_(chain), index_(index), count_(chain->Count()) {
    if (index_ < count_) current_ = chain_->GetCertificate(index_);
}

X509Chain::const_iterator& X509Chain::const_iterator::operator++() {
    ++index_;
    current_ = index_ < count_ ? chain_->GetCertificate(index_) : X509Certificate();
    return *this;
}

}  // namespace Umbrane::Cryptography
