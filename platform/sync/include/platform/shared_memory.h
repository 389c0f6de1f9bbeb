// Named shared memory (POSIX shm) for state that several processes of one user share,
// such as the word of a cross-process reader/writer lock.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// One read-write shared mapping of a named object. Not copyable; the mapping goes with the
// owner. The object itself outlives every mapping (RemoveSharedMemory deletes the name).
class SharedMemory {
  public:
    // Opens the object `name` (one leading "/", no other "/"), creating it with mode 0600
    // and zero bytes when it does not exist, and maps at least `size` bytes of it. Refuses
    // an object that belongs to another user or that others may open, since its contents
    // could then be forged. Throws std::system_error on failure.
    static SharedMemory OpenOrCreate(const std::string& name, std::size_t size);

    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory();

    void* Data() const noexcept { return data_; }
    std::size_t Size() const noexcept { return size_; }

  private:
    SharedMemory(void* data, std::size_t size) noexcept : data_(data), size_(size) {}
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// Deletes the name; existing mappings stay valid. False when it did not exist.
bool RemoveSharedMemory(const std::string& name) noexcept;

}  // namespace platform
