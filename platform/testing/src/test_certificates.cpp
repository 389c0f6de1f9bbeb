#include "platform/testing/test_certificates.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testing_support {
namespace {

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void AddExtension(X509* x, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Check(ext != nullptr, "extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

std::string FromBio(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

}  // namespace

Pkey MakeKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Check(key != nullptr, "key");
    return Pkey{std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

Certificate MakeCertificate(const CertificateSpec& spec, const Certificate* issuer) {
    Certificate made{std::shared_ptr<X509>(X509_new(), X509_free), MakeKey()};
    X509* x = made.x509.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
    ASN1_TIME_set(X509_getm_notBefore(x), spec.notBefore);
    ASN1_TIME_set(X509_getm_notAfter(x), spec.notAfter);
    X509_NAME* name = X509_get_subject_name(x);
    for (const auto& [field, value] : spec.subject) {
        Check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                         -1, 0) == 1,
              "name entry");
    }
    X509* signer = issuer != nullptr ? issuer->x509.get() : x;
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.key.get() : made.key.key.get();
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    X509_set_pubkey(x, made.key.key.get());
    if (spec.isAuthority) {
        AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    AddExtension(x, signer, NID_subject_key_identifier, "hash");
    if (!spec.altNames.empty()) AddExtension(x, signer, NID_subject_alt_name, spec.altNames);
    Check(X509_sign(x, signingKey, EVP_sha256()) > 0, "sign");
    return made;
}

std::string ToPem(const Certificate& certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate.x509.get());
    return FromBio(bio);
}

std::string KeyToPem(const Pkey& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return FromBio(bio);
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    Check(static_cast<bool>(out), "write file");
}

LocalAuthority::LocalAuthority(const std::string& stem) {
    CertificateSpec caSpec;
    caSpec.subject = {{"CN", "Velnor Test CA"}};
    caSpec.isAuthority = true;
    ca = MakeCertificate(caSpec);
    CertificateSpec serverSpec;
    serverSpec.subject = {{"CN", "127.0.0.1"}};
    serverSpec.altNames = "IP:127.0.0.1";
    serverSpec.serial = 2;
    server = MakeCertificate(serverSpec, &ca);
    caFile = (std::filesystem::temp_directory_path() /
              (stem + "-" + std::to_string(getpid()) + ".pem"))
                 .string();
    WriteFile(caFile, ToPem(ca));
}

LocalAuthority::~LocalAuthority() {
    std::error_code ignored;
    std::filesystem::remove(caFile, ignored);
}

}  // namespace testing_support
