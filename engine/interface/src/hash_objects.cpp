// The hash objects call OpenSSL's EVP interface directly: it picks the fastest code the
// processor offers (the MD5 and SHA assembly paths), which matters because hashing whole
// files is the scan's hot path.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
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

// The computation sequence common to every hash object, over three steps a subclass
// supplies. Keeps the last digest, zero until the first TransformFinalBlock.
template <class Main, size_t kSize, class... Also>
class HashObject : public UnknownImpl<Main, Also...> {
  public:
    HRESULT Initialize() override {
        started_ = Start();
        return started_ ? S_OK : E_FAIL;
    }
    HRESULT TransformBlock(const uint8_t* data, uint64_t length) override {
        if (data == nullptr) return E_POINTER;
        // Without Initialize OpenSSL's context has no algorithm and would call through a
        // null update function.
        if (!started_) return E_FAIL;
        return Update(data, length) ? S_OK : E_FAIL;
    }
    HRESULT TransformFinalBlock(SAFEARRAY** hash) override {
        if (hash == nullptr) return E_POINTER;
        if (!started_) return E_FAIL;
        started_ = false;
        if (!Finish(last_.data())) return E_FAIL;
        return GetHash(hash);
    }
    HRESULT GetHash(SAFEARRAY** hash) override {
        if (hash == nullptr) return E_POINTER;
        return AtBoundary([&] {
            *hash = MakeByteArray(last_).release();
            return S_OK;
        });
    }
    HRESULT GetHashSize(int32_t* size) override {
        if (size == nullptr) return E_POINTER;
        *size = static_cast<int32_t>(kSize);
        return S_OK;
    }

  protected:
    virtual bool Start() = 0;
    virtual bool Update(const uint8_t* data, uint64_t length) = 0;
    // Writes exactly kSize bytes on success.
    virtual bool Finish(uint8_t* digest) = 0;

  private:
    bool started_ = false;
    std::array<uint8_t, kSize> last_{};
};

template <class Algorithm>
class DigestImpl final
    : public HashObject<typename Algorithm::Interface, Algorithm::kSize, IHashAlgorithm> {
  public:
    DigestImpl() : context_(EVP_MD_CTX_new()) {
        if (!context_) throw std::bad_alloc();
    }

  private:
    // Fetched once (an implicit fetch at every Initialize would search the provider store
    // each time) and freed when the library unloads. Null if the digest is unavailable,
    // which makes Initialize fail.
    static const EVP_MD* Digest() {
        struct Free {
            void operator()(EVP_MD* md) const { EVP_MD_free(md); }
        };
        static const std::unique_ptr<EVP_MD, Free> md(
            EVP_MD_fetch(nullptr, Algorithm::kName, nullptr));
        return md.get();
    }
    bool Start() override { return EVP_DigestInit_ex2(context_.get(), Digest(), nullptr) == 1; }
    bool Update(const uint8_t* data, uint64_t length) override {
        return EVP_DigestUpdate(context_.get(), data, length) == 1;
    }
    bool Finish(uint8_t* digest) override {
        uint8_t out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(context_.get(), out, &size) != 1 || size != Algorithm::kSize) {
            return false;
        }
        std::copy(out, out + size, digest);
        return true;
    }

    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

class HMACSHA256Impl final
    : public HashObject<IHMACSHA256, 32, IHMAC, IKeyedHashAlgorithm, IHashAlgorithm> {
  public:
    HMACSHA256Impl() {
        struct Free {
            void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
        };
        static const std::unique_ptr<EVP_MAC, Free> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        context_.reset(hmac == nullptr ? nullptr : EVP_MAC_CTX_new(hmac.get()));
        if (!context_) throw std::bad_alloc();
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
    bool Start() override {
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        // A non-null pointer even for the empty key: a null key asks OpenSSL to reuse the
        // previous one.
        static const uint8_t kNoKey = 0;
        const uint8_t* key = key_.empty() ? &kNoKey : key_.data();
        return EVP_MAC_init(context_.get(), key, key_.size(), params) == 1;
    }
    bool Update(const uint8_t* data, uint64_t length) override {
        return EVP_MAC_update(context_.get(), data, length) == 1;
    }
    bool Finish(uint8_t* digest) override {
        size_t size = 0;
        return EVP_MAC_final(context_.get(), digest, &size, 32) == 1 && size == 32;
    }

    struct Free {
        void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    };
    std::unique_ptr<EVP_MAC_CTX, Free> context_;
    std::vector<uint8_t> key_;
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
