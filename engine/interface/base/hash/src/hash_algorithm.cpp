#include "umbrane/cryptography/hash_algorithm.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <new>
#include <stdexcept>

#include "umbrane/cryptography/crc32c.h"
#include "velnor/io/stream.h"

namespace Umbrane::Cryptography {

namespace {

constexpr size_t kStreamBlock = 65536;

// Fetched once: an implicit fetch on every initialisation costs more than hashing a key.
const EVP_MD* Fetch(const char* name) {
    const EVP_MD* digest = EVP_MD_fetch(nullptr, name, nullptr);
    if (digest == nullptr) throw std::runtime_error("Digest algorithm is not available.");
    return digest;
}

const EVP_MD* Md5Digest() {
    static const EVP_MD* digest = Fetch("MD5");
    return digest;
}

const EVP_MD* Sha256Digest() {
    static const EVP_MD* digest = Fetch("SHA256");
    return digest;
}

}  // namespace

std::vector<uint8_t> HashAlgorithm::ComputeHash(Velnor::IO::Stream& stream) {
    if (blockState_ == BlockState::Open) {
        throw std::logic_error("Block transforming is not finalized yet.");
    }
    std::vector<uint8_t> buffer(kStreamBlock);
    return DigestAll(buffer.data(), buffer.size(),
                     [&](uint8_t* block, uint64_t size) { return stream.Read(block, size); });
}

std::vector<uint8_t> HashAlgorithm::ComputeHash(const void* data, size_t size) {
    if (blockState_ == BlockState::Open) {
        throw std::logic_error("Block transforming is not finalized yet.");
    }
    Initialize();
    HashCore(static_cast<const uint8_t*>(data), size);
    return Finish();
}

void HashAlgorithm::TransformBlock(const void* data, size_t size) {
    if (blockState_ != BlockState::Open) {
        blockState_ = BlockState::Open;
        Initialize();
    }
    HashCore(static_cast<const uint8_t*>(data), size);
}

std::vector<uint8_t> HashAlgorithm::TransformFinalBlock(const void* data, size_t size) {
    TransformBlock(data, size);
    const std::vector<uint8_t>& digest = Finish();
    blockState_ = BlockState::Finished;
    return digest;
}

void Crc32C::HashCore(const uint8_t* data, size_t size) { crc_ = Crc32CUpdate(data, size, crc_); }

std::vector<uint8_t> Crc32C::HashFinal() {
    return {static_cast<uint8_t>(crc_), static_cast<uint8_t>(crc_ >> 8),
            static_cast<uint8_t>(crc_ >> 16), static_cast<uint8_t>(crc_ >> 24)};
}

uint32_t Crc32C::ComputeStream(Velnor::IO::Stream& stream) {
    Crc32C crc;
    const std::vector<uint8_t> d = crc.ComputeHash(stream);
    return d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
}

MD5::MD5() : OpenSsl::Evp::HashAlgorithm(Md5Digest()) {}

SHA256::SHA256() : OpenSsl::Evp::HashAlgorithm(Sha256Digest()) {}

namespace {

// The thread's MD5 of whole buffers and of reads, through the digest's own functions: at
// every initialisation, OpenSSL 3.0's EVP frees and makes the algorithm's context again and
// looks for an engine that implements it, which for the small files most opens read cost
// more than their hashing. Each computation begins with its own Initialize, so one that
// threw leaves nothing behind for the next.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class ThreadMd5 final : public DigestSteps {
  public:
    static ThreadMd5& Get() {
        thread_local ThreadMd5 md5;
        return md5;
    }
    std::vector<uint8_t> Whole(const void* data, size_t size) {
        Initialize();
        HashCore(static_cast<const uint8_t*>(data), size);
        return Finish();
    }
    std::vector<uint8_t> OfReads(const std::function<uint64_t(uint8_t*, uint64_t)>& read) {
        if (!block_) block_ = std::make_unique_for_overwrite<uint8_t[]>(kReadBlock);
        return DigestAll(block_.get(), kReadBlock, read);
    }

  private:
    void Initialize() override { MD5_Init(&context_); }
    void HashCore(const uint8_t* data, uint64_t size) override { MD5_Update(&context_, data, size); }
    std::vector<uint8_t> HashFinal() override {
        std::vector<uint8_t> digest(MD5_DIGEST_LENGTH);
        MD5_Final(digest.data(), &context_);
        return digest;
    }

    static constexpr size_t kReadBlock = 128 * 1024;
    MD5_CTX context_{};
    std::unique_ptr<uint8_t[]> block_;
};
#pragma GCC diagnostic pop

}  // namespace

std::vector<uint8_t> Md5Of(const void* data, size_t size) { return ThreadMd5::Get().Whole(data, size); }

std::vector<uint8_t> Md5OfReads(const std::function<uint64_t(uint8_t* buffer, uint64_t size)>& read) {
    return ThreadMd5::Get().OfReads(read);
}

}  // namespace Umbrane::Cryptography

namespace OpenSsl::Evp {

namespace {
[[noreturn]] void DigestFailed() { throw std::runtime_error("The digest could not be computed."); }
}  // namespace

HashAlgorithm::HashAlgorithm(const EVP_MD* digest)
    : Umbrane::Cryptography::HashAlgorithm(static_cast<size_t>(EVP_MD_get_size(digest))),
      digest_(digest),
      context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) throw std::bad_alloc();
}

HashAlgorithm::~HashAlgorithm() { EVP_MD_CTX_free(context_); }

void HashAlgorithm::Initialize() {
    // The fetched algorithm's own initialisation: the older call would look for an engine
    // that implements it, every time.
    if (EVP_DigestInit_ex2(context_, digest_, nullptr) != 1) DigestFailed();
}

void HashAlgorithm::HashCore(const uint8_t* data, size_t size) {
    if (EVP_DigestUpdate(context_, data, size) != 1) DigestFailed();
}

std::vector<uint8_t> HashAlgorithm::HashFinal() {
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_, digest.data(), &size) != 1) DigestFailed();
    digest.resize(size);
    return digest;
}

}  // namespace OpenSsl::Evp
