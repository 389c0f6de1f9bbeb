// The hash objects call OpenSSL's EVP interface directly: it picks the fastest code the
// processor offers (the MD5 and SHA assembly paths), which matters because hashing whole
// files is the scan's hot path.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <new>
#include <vector>

#include "umbrane/hash.h"
#include "umbrane/impl/creators.h"
#include "umbrane/impl/unknown_impl.h"

namespace Umbrane::Impl {
namespace {

using platform::com::ByteArrayView;
using platform::com::ComPtr;
using platform::com::MakeByteArray;

struct Md5 {
    using Interface = IMD5;
    static constexpr const char* kName = "MD5";
    static constexpr size_t kSize = 16;
};
struct Sha1 {
    using Interface = ISHA1;
    static constexpr const char* kName = "SHA1";
    static constexpr size_t kSize = 20;
};
struct Sha256 {
    using Interface = ISHA256;
    static constexpr const char* kName = "SHA256";
    static constexpr size_t kSize = 32;
};

// The digest-keeping part common to the plain and the keyed objects: the last digest,
// zero until the first TransformFinalBlock, handed out as a new byte array.
template <size_t kSize>
class LastDigest {
public:
    HRESULT Store(const uint8_t* digest, SAFEARRAY** out) {
        std::copy(digest, digest + kSize, last_.begin());
        return Get(out);
    }
    HRESULT Get(SAFEARRAY** out) const {
        if (out == nullptr) return E_POINTER;
        return AtBoundary([&] {
            *out = MakeByteArray(last_).release();
            return S_OK;
        });
    }

private:
    std::array<uint8_t, kSize> last_{};
};

template <class Algorithm>
class DigestImpl final : public UnknownImpl<typename Algorithm::Interface, IHashAlgorithm> {
public:
    DigestImpl() : context_(EVP_MD_CTX_new()) {
        if (!context_) throw std::bad_alloc();
    }

    HRESULT Initialize() override {
        started_ = EVP_DigestInit_ex2(context_.get(), Digest(), nullptr) == 1;
        return started_ ? S_OK : E_FAIL;
    }
    HRESULT TransformBlock(const uint8_t* data, uint64_t length) override {
        if (data == nullptr) return E_POINTER;
        // Without Initialize the context has no digest, and OpenSSL would call through a
        // null update function.
        if (!started_) return E_FAIL;
        return EVP_DigestUpdate(context_.get(), data, length) == 1 ? S_OK : E_FAIL;
    }
    HRESULT TransformFinalBlock(SAFEARRAY** hash) override {
        if (hash == nullptr) return E_POINTER;
        if (!started_) return E_FAIL;
        started_ = false;
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest, &size) != 1 || size != Algorithm::kSize) {
            return E_FAIL;
        }
        return last_.Store(digest, hash);
    }
    HRESULT GetHash(SAFEARRAY** hash) override { return last_.Get(hash); }
    HRESULT GetHashSize(int32_t* size) override {
        if (size == nullptr) return E_POINTER;
        *size = static_cast<int32_t>(Algorithm::kSize);
        return S_OK;
    }

private:
    // Fetched once per process (and kept for its life): an implicit fetch at every
    // Initialize would search the provider store each time. Null if the digest is
    // unavailable, which makes Initialize fail.
    static const EVP_MD* Digest() {
        static const EVP_MD* const md = EVP_MD_fetch(nullptr, Algorithm::kName, nullptr);
        return md;
    }
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
    bool started_ = false;
    LastDigest<Algorithm::kSize> last_;
};

class HMACSHA256Impl final
    : public UnknownImpl<IHMACSHA256, IHMAC, IKeyedHashAlgorithm, IHashAlgorithm> {
public:
    static constexpr size_t kSize = 32;

    HMACSHA256Impl() {
        static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        context_.reset(hmac == nullptr ? nullptr : EVP_MAC_CTX_new(hmac));
        if (!context_) throw std::bad_alloc();
    }

    HRESULT Initialize() override {
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        // A non-null pointer even for the empty key: a null key asks OpenSSL to reuse the
        // previous one.
        static const uint8_t kNoKey = 0;
        const uint8_t* key = key_.empty() ? &kNoKey : key_.data();
        started_ = EVP_MAC_init(context_.get(), key, key_.size(), params) == 1;
        return started_ ? S_OK : E_FAIL;
    }
    HRESULT TransformBlock(const uint8_t* data, uint64_t length) override {
        if (data == nullptr) return E_POINTER;
        if (!started_) return E_FAIL;
        return EVP_MAC_update(context_.get(), data, length) == 1 ? S_OK : E_FAIL;
    }
    HRESULT TransformFinalBlock(SAFEARRAY** hash) override {
        if (hash == nullptr) return E_POINTER;
        if (!started_) return E_FAIL;
        started_ = false;
        uint8_t digest[kSize];
        size_t size = 0;
        if (EVP_MAC_final(context_.get(), digest, &size, sizeof digest) != 1 || size != kSize) {
            return E_FAIL;
        }
        return last_.Store(digest, hash);
    }
    HRESULT GetHash(SAFEARRAY** hash) override { return last_.Get(hash); }
    HRESULT GetHashSize(int32_t* size) override {
        if (size == nullptr) return E_POINTER;
        *size = kSize;
        return S_OK;
    }
    HRESULT GetKey(SAFEARRAY** key) override {
        if (key == nullptr) return E_POINTER;
        return AtBoundary([&] {
            *key = MakeByteArray(key_).release();
            return S_OK;
        });
    }
    HRESULT SetKey(SAFEARRAY* key) override {
        if (key == nullptr) return E_INVALIDARG;
        VARTYPE vt = VT_EMPTY;
        if (FAILED(SafeArrayGetVartype(key, &vt)) || vt != VT_UI1) return E_INVALIDARG;
        return AtBoundary([&] {
            auto bytes = ByteArrayView(key);
            key_.assign(bytes.begin(), bytes.end());
            return S_OK;
        });
    }

private:
    struct Free {
        void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    };
    std::unique_ptr<EVP_MAC_CTX, Free> context_;
    std::vector<uint8_t> key_;
    bool started_ = false;
    LastDigest<kSize> last_;
};

template <class T>
ComPtr<IUnknown> New() {
    return ComPtr<IUnknown>(MakeObject<T>().Get());
}

}  // namespace

ComPtr<IUnknown> NewMD5HashAlgorithm() { return New<DigestImpl<Md5>>(); }
ComPtr<IUnknown> NewSHA1HashAlgorithm() { return New<DigestImpl<Sha1>>(); }
ComPtr<IUnknown> NewSHA256HashAlgorithm() { return New<DigestImpl<Sha256>>(); }
ComPtr<IUnknown> NewHMACSHA256() { return New<HMACSHA256Impl>(); }

}  // namespace Umbrane::Impl
