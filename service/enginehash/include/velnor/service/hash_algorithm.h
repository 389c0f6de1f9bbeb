// The service's MD5 and SHA-256 digests, computed by the engine's hash objects.
//
// Velnor::Service::HashAlgorithm holds one engine Umbrane::IHashAlgorithm (one
// reference, released with it) and runs the Kestrin::Cryptography::HashAlgorithm steps
// on it. Construction throws Kestrin::Cryptography::HashFailure when the engine, or its
// hash class, is not available; a step the engine refuses throws it too, so no digest is
// ever reported for a computation that failed. One thread at a time per object.
//
// The three helpers give upper-case hexadecimal text, or nothing when there is no digest
// to give: the engine is missing, or the content cannot be read (an unreadable file has
// no hash; it is not the hash of zero bytes). They never throw except std::bad_alloc.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/cryptography/hash_algorithm.h"
#include "platform/com/com_ptr.h"
#include "platform/unique_fd.h"
#include "umbrane/hash.h"

namespace Velnor::Service {

class HashAlgorithm : public Kestrin::Cryptography::HashAlgorithm {
  public:
    // Over a new engine object of that class (Umbrane::IMD5::kIid, Umbrane::ISHA256::kIid).
    explicit HashAlgorithm(const GUID& classId);
    // Over an engine object the caller has (one more reference is taken); a null object
    // throws std::invalid_argument.
    static std::unique_ptr<HashAlgorithm> FromEngineObject(Umbrane::IHashAlgorithm* object);
    // A new engine hash object of that class, or null when the engine or the class is
    // missing.
    static platform::com::ComPtr<Umbrane::IHashAlgorithm> CreateEngineHash(const GUID* classId);

    void Initialize() override;
    void HashCore(const uint8_t* data, uint64_t count) override;
    std::vector<uint8_t> HashFinal() override;

  private:
    explicit HashAlgorithm(platform::com::ComPtr<Umbrane::IHashAlgorithm> engine);

    platform::com::ComPtr<Umbrane::IHashAlgorithm> engine_;
};

class MD5HashAlgorithm : public HashAlgorithm {
  public:
    MD5HashAlgorithm() : HashAlgorithm(Umbrane::IMD5::kIid) {}
};

class SHA256HashAlgorithm : public HashAlgorithm {
  public:
    SHA256HashAlgorithm() : HashAlgorithm(Umbrane::ISHA256::kIid) {}
};

// SHA-256 of the text's UTF-16LE code units (two bytes each, no terminator): 64 digits.
std::optional<std::u16string> ComputeSha256(std::u16string_view text);
// MD5 of what the descriptor reads from its current offset to the end: 32 digits. Takes
// the descriptor and closes it.
std::optional<std::u16string> ComputeMd5OfHandle(platform::UniqueFd file);
// MD5 of the regular file open as fd, read with pread from its start: 32 digits. The
// descriptor stays open and its offset where it was; nothing is opened. Nothing for what is
// not a regular file or cannot be read.
std::optional<std::u16string> ComputeMd5OfOpenFile(int fd);
// MD5 of a regular file by native path: 32 digits. Nothing for a file that cannot be
// opened or read, and for anything that is not a regular file (a FIFO or device could
// block or never end).
std::optional<std::u16string> ComputeFileMd5(std::u16string_view path);

}  // namespace Velnor::Service
