#include "umbrane/data/blob.h"

#include <algorithm>

#include "umbrane/cryptography/crc32c.h"

namespace Umbrane::Data {

Blob Blob::Copy(std::span<const uint8_t> bytes) {
    Blob b;
    if (bytes.empty()) return b;
    b.owned_.assign(bytes.begin(), bytes.end());
    b.data_ = b.owned_.data();
    b.size_ = b.owned_.size();
    return b;
}

Blob& Blob::operator=(const Blob& other) {
    if (this != &other) *this = Copy(other.Bytes());
    return *this;
}

Blob& Blob::operator=(Blob&& other) noexcept {
    if (this == &other) return *this;
    bool owned = other.Owns();
    owned_ = std::move(other.owned_);
    data_ = owned ? owned_.data() : other.data_;
    size_ = other.size_;
    other.owned_.clear();
    other.data_ = nullptr;
    other.size_ = 0;
    return *this;
}

uint32_t Blob::GetHashCode() const { return GetHashCode(data_, size_); }

uint32_t Blob::GetHashCode(const uint8_t* data, size_t size) {
    return Cryptography::KeyHash(data, size);
}

bool operator==(const Blob& a, const Blob& b) {
    return a.size_ == b.size_ && std::equal(a.data_, a.data_ + a.size_, b.data_);
}

}  // namespace Umbrane::Data
