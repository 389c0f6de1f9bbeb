// The whole-input loop shared by stream hashing and descriptor hashing.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "kestrin/cryptography/hash_algorithm.h"

namespace Kestrin::Cryptography {

template <class Read>
std::vector<uint8_t> HashAlgorithm::ComputeBlocks(Read read) {
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> buffer(static_cast<uint8_t*>(std::aligned_alloc(32, kReadSize)));
    if (!buffer) throw std::bad_alloc();
    std::memset(buffer.get(), 0, kReadSize);
    return DigestAll(buffer.get(), kReadSize, [&](uint8_t* block, uint64_t size) {
        const int64_t n = read(block, size);
        if (n < 0) throw HashFailure("The content could not be read.");
        return n;
    });
}

}  // namespace Kestrin::Cryptography
