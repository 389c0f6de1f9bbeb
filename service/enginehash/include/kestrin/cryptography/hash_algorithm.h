// Kestrin::Cryptography::HashAlgorithm: the service's digest classes share one way of
// hashing a whole stream; subclasses supply the three steps of a computation.
//
// The service computes no digest itself: its classes sit over the engine's hash objects
// (velnor/service/hash_algorithm.h). A hash object is used by one thread at a time.
// Failures throw Kestrin::Cryptography::HashFailure by value; a digest is never made up
// for a computation that failed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "umbrane/cryptography/digest_steps.h"

namespace Velnor::IO {
class Stream;
}

namespace Kestrin::Cryptography {

class HashFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class HashAlgorithm : public Umbrane::Cryptography::DigestSteps {
  public:
    // Digest of the stream from its current position to its end, read in 16 MiB blocks
    // (a read of 0 bytes ends it); also kept as Hash(). Stream exceptions pass through.
    std::vector<uint8_t> ComputeHash(Velnor::IO::Stream& stream);

    // Hash() is the last digest ComputeHash made (empty before).
    int32_t HashSize() const noexcept { return hashSize_; }

    // The three steps, for callers that feed bytes themselves.
    using DigestSteps::HashCore;
    using DigestSteps::HashFinal;
    using DigestSteps::Initialize;

    // The block size of whole-stream hashing.
    static constexpr uint64_t kReadSize = uint64_t{16} << 20;

  protected:
    HashAlgorithm() = default;
    HashAlgorithm(const HashAlgorithm&) = default;
    HashAlgorithm& operator=(const HashAlgorithm&) = default;

    // Hashes whatever `read` gives into one zeroed, 32-byte aligned 16 MiB buffer until it
    // gives 0; a negative result is a read failure. Keeps and returns the digest.
    template <class Read>
    std::vector<uint8_t> ComputeBlocks(Read read);

    int32_t hashSize_ = 0;
};

}  // namespace Kestrin::Cryptography
