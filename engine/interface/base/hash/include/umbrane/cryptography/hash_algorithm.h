// The engine's digests behind one small class: CRC-32C (own code), MD5 and SHA-256
// (OpenSSL's EVP interface). Subclasses supply Initialize, HashCore and HashFinal; the base
// runs whole computations (ComputeHash) and block transforms (TransformBlock, then
// TransformFinalBlock). A hash object is used by one thread at a time.
//
// Failures throw by value: std::logic_error "Block transforming is not finalized yet." for
// ComputeHash during an open block transform, std::runtime_error when the digest library
// fails (a digest is never made up), and whatever the stream raises while it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "umbrane/cryptography/digest_steps.h"

namespace Velnor::IO {
class Stream;
}

struct evp_md_st;
struct evp_md_ctx_st;

namespace Umbrane::Cryptography {

class HashAlgorithm : public DigestSteps {
  public:
    HashAlgorithm(const HashAlgorithm&) = delete;
    HashAlgorithm& operator=(const HashAlgorithm&) = delete;
    // The digest of the stream from its position to its end (read 64 KiB at a time), kept
    // as Hash() and returned.
    std::vector<uint8_t> ComputeHash(Velnor::IO::Stream& stream);
    // The digest of one buffer, kept as Hash() and returned.
    std::vector<uint8_t> ComputeHash(const void* data, size_t size);
    // Adds a block, opening a transform first when none is open.
    void TransformBlock(const void* data, size_t size);
    // Adds the last block and finishes; the digest is kept as Hash() and returned.
    std::vector<uint8_t> TransformFinalBlock(const void* data, size_t size);

    size_t HashSize() const noexcept { return hashSize_; }

  protected:
    explicit HashAlgorithm(size_t hashSize) noexcept : hashSize_(hashSize) {}

    void SetHashSize(size_t size) noexcept { hashSize_ = size; }

  private:
    enum class BlockState { Idle, Open, Finished };

    size_t hashSize_;
    BlockState blockState_ = BlockState::Idle;
};

// Digest: the 4 bytes of the CRC-32C, little-endian.
class Crc32C : public HashAlgorithm {
  public:
    Crc32C() noexcept : HashAlgorithm(4) {}

    // The CRC-32C of the stream from its position to its end.
    static uint32_t ComputeStream(Velnor::IO::Stream& stream);

  protected:
    void Initialize() override { crc_ = 0; }
    void HashCore(const uint8_t* data, size_t size) override;
    std::vector<uint8_t> HashFinal() override;

  private:
    uint32_t crc_ = 0;
};

}  // namespace Umbrane::Cryptography

namespace OpenSsl::Evp {

// A digest of OpenSSL's EVP interface; the digest object must live for the process
// (OpenSSL's built-in and fetched-once digests do).
class HashAlgorithm : public Umbrane::Cryptography::HashAlgorithm {
  public:
    explicit HashAlgorithm(const evp_md_st* digest);
    ~HashAlgorithm() override;

  protected:
    void Initialize() override;
    void HashCore(const uint8_t* data, size_t size) override;
    std::vector<uint8_t> HashFinal() override;

  private:
    const evp_md_st* digest_;
    evp_md_ctx_st* context_;
};

}  // namespace OpenSsl::Evp

namespace Umbrane::Cryptography {

class MD5 : public OpenSsl::Evp::HashAlgorithm {
  public:
    MD5();
};

class SHA256 : public OpenSsl::Evp::HashAlgorithm {
  public:
    SHA256();
};

// The MD5 of one buffer, through a digest context this thread keeps: a scan hashes every
// file it reads, and a context made and freed each time costs a good part of hashing a
// small file.
std::vector<uint8_t> Md5Of(const void* data, size_t size);

// The MD5 of what read(buffer, size) puts in buffer until it gives 0, through the digest
// context and a 128 KiB block this thread keeps: a scan hashes the files too large to read
// whole this way, and a context and a block made for each would cost as much as a small
// file's reads. read must not hash on this thread itself; whatever it throws passes through
// (the next call starts afresh).
std::vector<uint8_t> Md5OfReads(const std::function<uint64_t(uint8_t* buffer, uint64_t size)>& read);

}  // namespace Umbrane::Cryptography
