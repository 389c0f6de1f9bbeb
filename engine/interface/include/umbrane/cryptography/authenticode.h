// Authenticode signatures embedded in PE images: the signed image digest checked against
// the image, and the PKCS#7 signature checked against a configured trust store.
//
// State() names the first check a signature fails (header checksum, certificate table,
// PKCS#7 entry, signed digest, image digest, signer). Valid is the one verdict that may
// call a signature valid or let it vouch for a file: the image digest matches AND the
// PKCS#7 signature over its signed attributes verifies (message digest equal to the hash
// of the signed content) AND the signer's certificate chains to the configured trust
// store. A matching digest alone proves nothing: anyone can sign a copy with a key of
// their own, or leave a damaged signature value behind an intact digest. Without a
// configured store no signature is valid. Certificates that merely carry a familiar name
// never make a signature valid.
//
// A signature is computed once, in its constructor, and never changes; it shares the
// image's view. Read it from any thread. Construction throws std::invalid_argument
// ("Hash size does not match hash algorithm.") when the signed digest's length does not
// fit its algorithm; every other defect of the content is a state, not an exception.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "umbrane/pe_image.h"

namespace Umbrane::Cryptography {

enum class AuthenticodeState : int32_t {
    None = 0,
    Valid = 1,               // digest, PKCS#7 signature and signer chain all verified
    InvalidImage = 2,        // not a valid PE image
    NoCertificateTable = 3,  // certificate table size 0
    ChecksumMismatch = 4,    // the header CheckSum differs from the computed one
    NoPkcs7Entry = 5,        // no entry of revision 0x0200, type 0x0002
    UndecodablePkcs7 = 6,    // the entry is not a decodable PKCS#7 structure
    NoSignedDigest = 7,      // no signed digest with a known algorithm
    DigestMismatch = 8,      // the image digest differs from the signed digest
    // The image digest equals the signed digest, but the PKCS#7 signature does not verify,
    // or its signer does not chain to the trust store (none configured included).
    UnverifiedSigner = 9,
};

// The certificates a signer must chain to: a CA file (PEM, one or more certificates) or a
// folder of hashed certificate names, as OpenSSL's lookups read them. Immutable once
// loaded; shared by every verification.
class SignerTrustStore {
  public:
    // Loads the store; nullptr when path is empty or names nothing loadable.
    static std::shared_ptr<const SignerTrustStore> Load(const std::string& caFileOrFolder);
    // The system's store, where OpenSSL looks by default (/etc/ssl/certs on Debian);
    // nullptr when it cannot be set up.
    static std::shared_ptr<const SignerTrustStore> LoadSystem();
    ~SignerTrustStore();
    X509_STORE* Get() const noexcept { return store_; }

  private:
    explicit SignerTrustStore(X509_STORE* store) noexcept : store_(store) {}
    X509_STORE* store_;
};

// The process-wide signer trust store. Until Configure is called it is loaded once from
// the setting VELNOR_SIGNER_TRUST_STORE (environment: a CA file or folder), and is the
// system's store when that is unset; set but empty or unloadable means no trusted signer.
// Configure(nullptr) removes it. Thread-safe.
std::shared_ptr<const SignerTrustStore> ConfiguredSignerTrustStore();
void ConfigureSignerTrustStore(std::shared_ptr<const SignerTrustStore> store);

class AuthenticodeSignature {
  public:
    AuthenticodeSignature() = default;
    // Verifies image against the process-wide trust store.
    explicit AuthenticodeSignature(const PeImage& image);
    // Verifies image against trustStore (may be null: no signer is trusted).
    AuthenticodeSignature(const PeImage& image, std::shared_ptr<const SignerTrustStore> trustStore);

    AuthenticodeState State() const noexcept { return state_; }
    const PeImage& Image() const noexcept { return image_; }
    // The short name of the signed digest's algorithm ("SHA1", "SHA256", ...); empty when
    // none was read.
    const std::string& DigestName() const noexcept { return digestName_; }
    const std::vector<uint8_t>& SignedDigest() const noexcept { return signedDigest_; }
    const std::vector<uint8_t>& ComputedDigest() const noexcept { return computedDigest_; }
    // The decoded PKCS#7 structure (owned by this record and its copies), or null.
    PKCS7* Pkcs7() const noexcept { return pkcs7_.get(); }
    // The signer certificates (borrowed from the PKCS#7; valid while this record lives).
    std::vector<X509*> Signers() const;
    // Every certificate the SignedData carries, in stored order (borrowed likewise).
    std::vector<X509*> Certificates() const;
    // The object identifier of the first signer's digest algorithm, dotted
    // ("2.16.840.1.101.3.4.2.1"); empty when the PKCS#7 structure names no signer.
    const std::string& SignerDigestOid() const noexcept { return signerDigestOid_; }

    // State() is Valid: the PKCS#7 signature verified and its signer chains to the store.
    bool SignerTrusted() const noexcept { return state_ == AuthenticodeState::Valid; }
    // The chain verification built from signer to trust anchor (empty unless
    // SignerTrusted()); borrowed certificates, owned with this record.
    std::vector<X509*> TrustedChain() const;

  private:
    void Verify(const SignerTrustStore* trustStore);
    bool VerifySigner(const SignerTrustStore* trustStore);

    PeImage image_;
    AuthenticodeState state_ = AuthenticodeState::None;
    std::string digestName_;
    int digestNid_ = 0;
    std::vector<uint8_t> signedDigest_;
    std::vector<uint8_t> computedDigest_;
    std::string signerDigestOid_;
    std::shared_ptr<PKCS7> pkcs7_;
    std::shared_ptr<STACK_OF(X509)> trustedChain_;
};

}  // namespace Umbrane::Cryptography
