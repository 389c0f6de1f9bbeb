#include "kestrin/cryptography/hash_algorithm.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "read_blocks.h"
#include "velnor/io/stream.h"

namespace Kestrin::Cryptography {

std::vector<uint8_t> HashAlgorithm::ComputeHash(Velnor::IO::Stream& stream) {
    return ComputeBlocks([&](uint8_t* buffer, uint64_t size) -> int64_t {
        return static_cast<int64_t>(stream.Read(buffer, size));
    });
}

}  // namespace Kestrin::Cryptography
