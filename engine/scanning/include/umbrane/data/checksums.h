// The two checksums the database and patch formats rest on: CRC-32C (Castagnoli; the key
// hash that picks a database part and bucket, and the integrity word of patch files) and
// MD5 (the digest in every database header). Thread-safe; Md5 objects are used by one
// thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace Umbrane::Data {

// CRC-32C update: `previous` is 0 to start, and updates chain
// (Crc32c(B, Crc32c(A)) is the CRC of A followed by B).
uint32_t Crc32c(const void* data, size_t size, uint32_t previous = 0);
inline uint32_t Crc32c(std::span<const uint8_t> bytes, uint32_t previous = 0) {
    return Crc32c(bytes.data(), bytes.size(), previous);
}

class Md5 {
  public:
    using Digest = std::array<uint8_t, 16>;
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void Update(const void* data, size_t size);
    Digest Final();  // the object is then reset for a new digest

    static Digest Of(std::span<const uint8_t> bytes);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Umbrane::Data
