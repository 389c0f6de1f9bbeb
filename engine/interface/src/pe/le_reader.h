// Bounded little-endian reads from a memory view: every read checks that its whole range
// lies inside the content before it touches a byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "umbrane/memory_view.h"

namespace Umbrane::pe {

class LeReader {
  public:
    explicit LeReader(const detail::MemoryViewImpl& view) noexcept
        : data_(view.GetData()), size_(view.GetSize()) {}
    LeReader(const uint8_t* data, uint64_t size) noexcept : data_(data), size_(size) {}

    bool Has(uint64_t offset, uint64_t length) const noexcept {
        return data_ && offset < size_ && length <= size_ - offset;
    }
    const uint8_t* At(uint64_t offset) const noexcept { return data_ + offset; }

    // Reads T at offset when it lies inside the content; otherwise leaves out alone.
    template <typename T>
    bool Read(uint64_t offset, T& out) const noexcept {
        static_assert(std::is_integral_v<T>);
        if (!Has(offset, sizeof(T))) return false;
        std::memcpy(&out, data_ + offset, sizeof(T));  // the host is little-endian
        return true;
    }

  private:
    const uint8_t* data_;
    uint64_t size_;
};

}  // namespace Umbrane::pe
