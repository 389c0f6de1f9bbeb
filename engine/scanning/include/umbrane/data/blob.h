// A database key or record: bytes that are either borrowed (a view of bytes owned
// elsewhere, which must outlive the blob) or owned (a heap copy). Copying a blob always
// makes an owning copy, so a copy stays valid after its source is gone. A blob with no
// bytes and no pointer is the null key. Value type; not shared between threads while
// being changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Umbrane::Data {

class Blob {
  public:
    Blob() = default;
    // Borrows size bytes at data.
    Blob(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    explicit Blob(std::span<const uint8_t> bytes) : Blob(bytes.data(), bytes.size()) {}
    static Blob Copy(std::span<const uint8_t> bytes);

    Blob(const Blob& other) { *this = Copy(other.Bytes()); }
    Blob& operator=(const Blob& other);
    Blob(Blob&& other) noexcept { *this = std::move(other); }
    Blob& operator=(Blob&& other) noexcept;

    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    bool IsNull() const { return data_ == nullptr; }
    bool Owns() const { return !owned_.empty(); }
    std::span<const uint8_t> Bytes() const { return {data_, size_}; }
    std::vector<uint8_t> ToVector() const { return {data_, data_ + size_}; }

    // CRC-32C of the bytes: the hash that picks a key's database part and bucket.
    uint32_t GetHashCode() const;
    static uint32_t GetHashCode(const uint8_t* data, size_t size);

    friend bool operator==(const Blob& a, const Blob& b);

  private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    std::vector<uint8_t> owned_;
};

}  // namespace Umbrane::Data
