#include "umbrane/cryptography/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "pe/le_reader.h"

namespace Umbrane::Cryptography {

namespace {

constexpr int kCertificateTableIndex = 4;
constexpr uint16_t kRevision2 = 0x0200;
constexpr uint16_t kTypePkcsSignedData = 0x0002;
constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kTrustStoreSetting = "VELNOR_SIGNER_TRUST_STORE";

// One DER element inside [p, end): its tag and the bounds of its contents. Uses OpenSSL's
// header reader, which never reads past the given length.
struct DerElement {
    int tag = -1;
    const unsigned char* contents = nullptr;
    long length = 0;
    const unsigned char* next = nullptr;
};

bool ReadDer(const unsigned char* p, const unsigned char* end, DerElement& out) {
    if (p >= end) return false;
    const unsigned char* q = p;
    long length = 0;
    int tag = 0, xclass = 0;
    const int r = ASN1_get_object(&q, &length, &tag, &xclass, end - p);
    // 0x80 is an error; 0x21 an indefinite length, which DER never uses.
    if (r & 0x80) return ERR_clear_error(), false;
    if (r == 0x21 || length < 0 || length > end - q) return false;
    out.tag = tag;
    out.contents = q;
    out.length = length;
    out.next = q + length;
    return true;
}

// The digest algorithm and digest of an SpcIndirectDataContent:
//   SEQUENCE { data SEQUENCE { type OID, value ANY OPTIONAL },
//              messageDigest SEQUENCE { SEQUENCE { algorithm OID, parameters ANY OPTIONAL },
//                                       digest OCTET STRING } }
bool ReadIndirectData(const unsigned char* p, long length, int& nid, std::vector<uint8_t>& digest) {
    const unsigned char* end = p + length;
    DerElement seq, data, messageDigest, algorithm, oid, octets;
    if (!ReadDer(p, end, seq) || seq.tag != V_ASN1_SEQUENCE) return false;
    const unsigned char* seqEnd = seq.contents + seq.length;
    if (!ReadDer(seq.contents, seqEnd, data) || data.tag != V_ASN1_SEQUENCE) return false;
    if (!ReadDer(data.next, seqEnd, messageDigest) || messageDigest.tag != V_ASN1_SEQUENCE)
        return false;
    const unsigned char* mdEnd = messageDigest.contents + messageDigest.length;
    if (!ReadDer(messageDigest.contents, mdEnd, algorithm) || algorithm.tag != V_ASN1_SEQUENCE)
        return false;
    if (!ReadDer(algorithm.next, mdEnd, octets) || octets.tag != V_ASN1_OCTET_STRING) return false;
    const unsigned char* algEnd = algorithm.contents + algorithm.length;
    const unsigned char* oidStart = algorithm.contents;
    if (!ReadDer(oidStart, algEnd, oid) || oid.tag != V_ASN1_OBJECT) return false;
    const unsigned char* q = oidStart;
    ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &q, oid.next - oidStart);
    if (!object) return ERR_clear_error(), false;
    nid = OBJ_obj2nid(object);
    ASN1_OBJECT_free(object);
    digest.assign(octets.contents, octets.contents + octets.length);
    return true;
}

// The SpcIndirectDataContent bytes of a SignedData (tag and length included), or null.
const ASN1_STRING* IndirectDataOf(PKCS7* p7) {
    if (!p7 || OBJ_obj2nid(p7->type) != NID_pkcs7_signed || !p7->d.sign || !p7->d.sign->contents)
        return nullptr;
    PKCS7* inner = p7->d.sign->contents;
    char text[64] = {};
    if (!inner->type || OBJ_obj2txt(text, sizeof text, inner->type, 1) <= 0 ||
        std::strcmp(text, kSpcIndirectDataOid) != 0)
        return nullptr;
    const ASN1_TYPE* other = inner->d.other;
    if (!other || other->type != V_ASN1_SEQUENCE || !other->value.sequence) return nullptr;
    return other->value.sequence;
}

struct Hasher {
    EVP_MD_CTX* ctx;
    const uint8_t* data;
    uint64_t size;
    // Hashes [from, to) clipped to the content.
    void Range(uint64_t from, uint64_t to) {
        if (to > size) to = size;
        if (from < to) EVP_DigestUpdate(ctx, data + from, static_cast<size_t>(to - from));
    }
};

// Authenticode's image digest: the whole file up to the certificate table, less the
// CheckSum field and the certificate table's directory entry.
std::vector<uint8_t> ImageDigest(const PeImage& image, const EVP_MD* md) {
    const auto& view = image.View();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr)) return {};
    Hasher h{ctx.get(), view->GetData(), image.ContentSize()};
    const uint64_t checksum = static_cast<uint64_t>(image.ELfanew()) + 88;
    const uint64_t afterChecksum = checksum + 4;
    const uint64_t directory = afterChecksum + (image.IsPe32Plus() ? 76 : 60);
    const uint64_t table = image.DataDirectory(kCertificateTableIndex).VirtualAddress;
    h.Range(0, checksum);
    h.Range(afterChecksum, directory);
    h.Range(directory + 8, table);
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!EVP_DigestFinal_ex(ctx.get(), out.data(), &length)) return {};
    out.resize(length);
    return out;
}

// The digest algorithm named by the first SignerInfo, as dotted text; empty without one.
std::string FirstSignerDigestOid(PKCS7* p7) {
    if (OBJ_obj2nid(p7->type) != NID_pkcs7_signed) return {};
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
    if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) < 1) return {};
    X509_ALGOR* digest = nullptr;
    PKCS7_SIGNER_INFO_get0_algs(sk_PKCS7_SIGNER_INFO_value(infos, 0), nullptr, &digest, nullptr);
    const ASN1_OBJECT* oid = nullptr;
    if (digest != nullptr) X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
    if (oid == nullptr) return {};
    char text[128] = {};
    const int length = OBJ_obj2txt(text, sizeof text, oid, 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text) return {};
    return std::string(text, static_cast<size_t>(length));
}

std::mutex g_storeMutex;
bool g_storeConfigured = false;
std::shared_ptr<const SignerTrustStore> g_store;

}  // namespace

std::shared_ptr<const SignerTrustStore> SignerTrustStore::Load(const std::string& path) {
    if (path.empty()) return nullptr;
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    std::shared_ptr<const SignerTrustStore> result(new SignerTrustStore(store));
    // A file holds the certificates themselves; a folder is looked up by hashed names.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        if (X509_STORE_load_file(store, path.c_str()) != 1) return ERR_clear_error(), nullptr;
    } else if (std::filesystem::is_directory(path, ec)) {
        if (X509_STORE_load_path(store, path.c_str()) != 1) return ERR_clear_error(), nullptr;
    } else {
        return nullptr;
    }
    return result;
}

std::shared_ptr<const SignerTrustStore> SignerTrustStore::LoadSystem() {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    std::shared_ptr<const SignerTrustStore> result(new SignerTrustStore(store));
    if (X509_STORE_set_default_paths(store) != 1) return ERR_clear_error(), nullptr;
    return result;
}

SignerTrustStore::~SignerTrustStore() { X509_STORE_free(store_); }

std::shared_ptr<const SignerTrustStore> ConfiguredSignerTrustStore() {
    std::lock_guard lock(g_storeMutex);
    if (!g_storeConfigured) {
        g_storeConfigured = true;
        const char* path = std::getenv(kTrustStoreSetting);
        g_store = path ? SignerTrustStore::Load(path) : SignerTrustStore::LoadSystem();
    }
    return g_store;
}

void ConfigureSignerTrustStore(std::shared_ptr<const SignerTrustStore> store) {
    std::lock_guard lock(g_storeMutex);
    g_storeConfigured = true;
    g_store = std::move(store);
}

AuthenticodeSignature::AuthenticodeSignature(const PeImage& image)
    : AuthenticodeSignature(image, ConfiguredSignerTrustStore()) {}

AuthenticodeSignature::AuthenticodeSignature(const PeImage& image,
                                             std::shared_ptr<const SignerTrustStore> trustStore)
    : image_(image) {
    Verify(trustStore.get());
}

void AuthenticodeSignature::Verify(const SignerTrustStore* trustStore) {
    if (!image_.IsValid()) {
        state_ = AuthenticodeState::InvalidImage;
        return;
    }
    const PeDataDirectory& table = image_.DataDirectory(kCertificateTableIndex);
    if (table.Size == 0) {
        state_ = AuthenticodeState::NoCertificateTable;
        return;
    }
    if (image_.OptionalHeader().CheckSum != image_.ComputeChecksum()) {
        state_ = AuthenticodeState::ChecksumMismatch;
        return;
    }

    // The certificate entries, 8-aligned from the table's start; the last PKCS#7 one wins.
    const pe::LeReader r(*image_.View());
    const uint64_t size = image_.ContentSize();
    uint64_t found = 0;
    uint32_t foundLength = 0;
    bool haveEntry = false;
    for (uint64_t walked = 0;;) {
        const uint64_t at = uint64_t{table.VirtualAddress} + walked;
        if (!r.Has(at, 12)) break;
        uint32_t length = 0;
        uint16_t revision = 0, type = 0;
        r.Read(at, length);
        r.Read(at + 4, revision);
        r.Read(at + 6, type);
        if (revision == kRevision2 && type == kTypePkcsSignedData) {
            found = at;
            foundLength = length;
            haveEntry = true;
        }
        const uint64_t step = (uint64_t{length} + 7) & ~uint64_t{7};
        if (step == 0) break;
        walked += step;
        if (walked >= table.Size) break;
    }
    if (!haveEntry) {
        state_ = AuthenticodeState::NoPkcs7Entry;
        return;
    }

    uint64_t dataLength = foundLength >= 8 ? foundLength - 8 : 0;
    const uint64_t dataStart = found + 8;
    if (dataLength > size - dataStart) dataLength = size - dataStart;
    PKCS7* p7 = nullptr;
    if (dataLength > 0) {
        const unsigned char* p = r.At(dataStart);
        p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(dataLength));
    }
    if (!p7) {
        // Leave no decoder errors behind for the next OpenSSL caller on this thread.
        ERR_clear_error();
        state_ = AuthenticodeState::UndecodablePkcs7;
        return;
    }
    pkcs7_.reset(p7, PKCS7_free);
    signerDigestOid_ = FirstSignerDigestOid(p7);

    int nid = NID_undef;
    std::vector<uint8_t> digest;
    const ASN1_STRING* indirect = IndirectDataOf(p7);
    const EVP_MD* md = nullptr;
    if (indirect && ReadIndirectData(indirect->data, indirect->length, nid, digest))
        md = nid != NID_undef ? EVP_get_digestbynid(nid) : nullptr;
    if (!md) {
        state_ = AuthenticodeState::NoSignedDigest;
        return;
    }
    if (digest.size() != static_cast<size_t>(EVP_MD_get_size(md)))
        throw std::invalid_argument("Hash size does not match hash algorithm.");
    digestNid_ = nid;
    digestName_ = OBJ_nid2sn(EVP_MD_get_type(md));
    signedDigest_ = std::move(digest);

    computedDigest_ = ImageDigest(image_, md);
    if (computedDigest_ != signedDigest_) {
        state_ = AuthenticodeState::DigestMismatch;
        return;
    }
    state_ =
        VerifySigner(trustStore) ? AuthenticodeState::Valid : AuthenticodeState::UnverifiedSigner;
}

bool AuthenticodeSignature::VerifySigner(const SignerTrustStore* trustStore) {
    if (!trustStore) return false;
    PKCS7* p7 = pkcs7_.get();
    const ASN1_STRING* indirect = IndirectDataOf(p7);
    // The message digest of the signed attributes covers the SpcIndirectDataContent's
    // contents without its own tag and length.
    DerElement seq;
    if (!indirect || !ReadDer(indirect->data, indirect->data + indirect->length, seq)) return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> content(
        BIO_new_mem_buf(seq.contents, static_cast<int>(seq.length)), BIO_free);
    if (!content) return false;
    // Signature and message digest first, chain afterwards: PKCS7_verify's own chain
    // check applies the e-mail signing purpose, which code-signing certificates fail.
    if (PKCS7_verify(p7, nullptr, nullptr, content.get(), nullptr, PKCS7_NOVERIFY | PKCS7_NOCRL) !=
        1) {
        ERR_clear_error();
        return false;
    }
    std::vector<X509*> signers = Signers();
    if (signers.size() != 1) return false;
    X509* signer = signers.front();
    // A signer that names its uses must name code signing.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) &&
        !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
        return false;
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    STACK_OF(X509)* untrusted = p7->d.sign ? p7->d.sign->cert : nullptr;
    if (!ctx || X509_STORE_CTX_init(ctx.get(), trustStore->Get(), signer, untrusted) != 1)
        return false;
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
    if (X509_verify_cert(ctx.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx.get());
    if (!chain) return false;
    trustedChain_.reset(chain, [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    return true;
}

std::vector<X509*> AuthenticodeSignature::Signers() const {
    std::vector<X509*> out;
    if (!pkcs7_) return out;
    STACK_OF(X509)* signers = PKCS7_get0_signers(pkcs7_.get(), nullptr, 0);
    if (!signers) {
        ERR_clear_error();
        return out;
    }
    for (int i = 0; i < sk_X509_num(signers); ++i) out.push_back(sk_X509_value(signers, i));
    sk_X509_free(signers);
    return out;
}

std::vector<X509*> AuthenticodeSignature::Certificates() const {
    std::vector<X509*> out;
    if (!pkcs7_ || OBJ_obj2nid(pkcs7_->type) != NID_pkcs7_signed || !pkcs7_->d.sign) return out;
    STACK_OF(X509)* certs = pkcs7_->d.sign->cert;
    for (int i = 0; i < sk_X509_num(certs); ++i) out.push_back(sk_X509_value(certs, i));
    return out;
}

std::vector<X509*> AuthenticodeSignature::TrustedChain() const {
    std::vector<X509*> out;
    if (!trustedChain_) return out;
    for (int i = 0; i < sk_X509_num(trustedChain_.get()); ++i)
        out.push_back(sk_X509_value(trustedChain_.get(), i));
    return out;
}

}  // namespace Umbrane::Cryptography
