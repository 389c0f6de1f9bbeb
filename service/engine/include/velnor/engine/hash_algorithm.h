// The service's MD5 and SHA-256 digests, computed by the engine's hash objects.
//
// Kestrin::Cryptography::HashAlgorithm is what the service's digest classes share: one way
// of hashing a whole stream, over the three steps of a computation that a subclass
// supplies. Velnor::Service::HashAlgorithm is that class over one engine
// Umbrane::IHashAlgorithm (one reference, released with it), made from the engine library
// the caller lends (velnor/engine/engine_library.h). The service computes no digest
// itself. A hash object is used by one thread at a time.
//
// Failures throw Velnor::Engine::HashFailure by value: construction when the engine, or its
// hash class, is not available, and a step the engine refuses, so no digest is ever reported
// for a computation that failed.
//
// The helpers give upper-case hexadecimal text, or nothing when there is no digest to give:
// the engine is missing, or the content cannot be read (an unreadable file has no hash; it
// is not the hash of zero bytes). They never throw except std::bad_alloc.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/unique_fd.h"
#include "umbrane/cryptography/digest_steps.h"
#include "umbrane/hash.h"
#include "velnor/engine/engine_library.h"

namespace Velnor::IO {
class Stream;
}

namespace Velnor::Engine {

class HashFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace Velnor::Engine

namespace Kestrin::Cryptography {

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

namespace Velnor::Service {

class HashAlgorithm : public Kestrin::Cryptography::HashAlgorithm {
  public:
    // Over a new engine object of that class (Umbrane::IMD5::kIid, Umbrane::ISHA256::kIid).
    HashAlgorithm(Velnor::Engine::EngineLibrary& engine, const GUID& classId);
    // Over an engine object the caller has (one more reference is taken); a null object
    // throws std::invalid_argument.
    static std::unique_ptr<HashAlgorithm> FromEngineObject(Umbrane::IHashAlgorithm* object);
    // A new engine hash object of that class, or null when the engine or the class is
    // missing.
    static platform::com::ComPtr<Umbrane::IHashAlgorithm> CreateEngineHash(
        Velnor::Engine::EngineLibrary& engine, const GUID* classId);

    void Initialize() override;
    void HashCore(const uint8_t* data, uint64_t count) override;
    std::vector<uint8_t> HashFinal() override;

  private:
    explicit HashAlgorithm(platform::com::ComPtr<Umbrane::IHashAlgorithm> engine);

    platform::com::ComPtr<Umbrane::IHashAlgorithm> engine_;
};

class MD5HashAlgorithm : public HashAlgorithm {
  public:
    explicit MD5HashAlgorithm(Velnor::Engine::EngineLibrary& engine)
        : HashAlgorithm(engine, Umbrane::IMD5::kIid) {}
};

class SHA256HashAlgorithm : public HashAlgorithm {
  public:
    explicit SHA256HashAlgorithm(Velnor::Engine::EngineLibrary& engine)
        : HashAlgorithm(engine, Umbrane::ISHA256::kIid) {}
};

// SHA-256 of the text's UTF-16LE code units (two bytes each, no terminator): 64 digits.
std::optional<std::u16string> ComputeSha256(Velnor::Engine::EngineLibrary& engine,
                                            std::u16string_view text);
// MD5 of what the descriptor reads from its current offset to the end: 32 digits. Takes
// the descriptor and closes it.
std::optional<std::u16string> ComputeMd5OfHandle(Velnor::Engine::EngineLibrary& engine,
                                                 platform::UniqueFd file);
// MD5 of the regular file open as fd, read with pread from its start: 32 digits. The
// descriptor stays open and its offset where it was; nothing is opened. Nothing for what is
// not a regular file or cannot be read.
std::optional<std::u16string> ComputeMd5OfOpenFile(Velnor::Engine::EngineLibrary& engine, int fd);
// MD5 of a regular file by native path: 32 digits. Nothing for a file that cannot be
// opened or read, and for anything that is not a regular file (a FIFO or device could
// block or never end).
std::optional<std::u16string> ComputeFileMd5(Velnor::Engine::EngineLibrary& engine,
                                             std::u16string_view path);

}  // namespace Velnor::Service
