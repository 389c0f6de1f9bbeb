// What every digest class shares, the engine's (umbrane/cryptography/hash_algorithm.h) and
// the service's (velnor/engine/hash_algorithm.h): the three steps a computation runs
// through, the whole-input loop over them and the digest they last gave. Each family keeps
// its own interface on top (its block size, its failures, which steps callers may call).
// Header only, so that it brings in no digest library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace Umbrane::Cryptography {

// The two families count bytes in size_t and uint64_t; both are one type here.
static_assert(std::is_same_v<size_t, uint64_t>);

class DigestSteps {
  public:
    virtual ~DigestSteps() = default;

    // The last finished digest (empty before the first).
    const std::vector<uint8_t>& Hash() const noexcept { return hash_; }

  protected:
    DigestSteps() = default;
    DigestSteps(const DigestSteps&) = default;
    DigestSteps& operator=(const DigestSteps&) = default;

    virtual void Initialize() = 0;
    virtual void HashCore(const uint8_t* data, uint64_t size) = 0;
    virtual std::vector<uint8_t> HashFinal() = 0;

    // Initialize, then HashCore over what each read(buffer, size) put in buffer until it
    // gives 0 (a short read in the middle is not the end), then HashFinal; the digest is
    // kept as Hash() and returned. Whatever read throws passes through.
    template <class Read>
    const std::vector<uint8_t>& DigestAll(uint8_t* buffer, uint64_t size, Read read) {
        Initialize();
        for (;;) {
            const auto n = read(buffer, size);
            if (n == 0) break;
            HashCore(buffer, static_cast<uint64_t>(n));
        }
        return Finish();
    }
    // HashFinal, kept as Hash().
    const std::vector<uint8_t>& Finish() {
        hash_ = HashFinal();
        return hash_;
    }

  private:
    std::vector<uint8_t> hash_;
};

}  // namespace Umbrane::Cryptography
