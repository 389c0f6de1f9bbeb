// Read-only views of scanned content: every check of a scan reads the bytes through one
// view, a caller's buffer or a whole file mapped once per scan.
//
// A mapped view rests on Velnor::IO::MappedFile, so a file that another process shortens
// while it is scanned reads as zeros past its new end instead of ending the process; the
// view keeps its size, and Truncated() tells that the bytes are no longer the file's.
//
// Views never change after they are made and may be read from any thread; they are held
// by shared reference (std::shared_ptr) and live as long as the last holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Velnor::IO {
class FileStream;
class MappedFile;
}  // namespace Velnor::IO

namespace Umbrane::detail {

class MemoryViewImpl {
  public:
    virtual ~MemoryViewImpl() = default;
    // Whether there is content to read (an empty file is valid with size 0).
    virtual bool IsValid() const noexcept = 0;
    // The first byte; null when the view is invalid or empty.
    virtual const uint8_t* GetData() const noexcept = 0;
    virtual uint64_t GetSize() const noexcept = 0;
    // True once a read found that the file behind the view was shortened meanwhile.
    virtual bool Truncated() const noexcept { return false; }
};

// A view of a caller's bytes; it never owns them, the caller keeps them alive.
class RawMemoryViewImpl final : public MemoryViewImpl {
  public:
    RawMemoryViewImpl() noexcept = default;
    RawMemoryViewImpl(const void* data, uint64_t size) noexcept
        : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}

    bool IsValid() const noexcept override { return data_ != nullptr; }
    const uint8_t* GetData() const noexcept override { return data_; }
    uint64_t GetSize() const noexcept override { return size_; }

  private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

// A read-only mapping of a whole open file.
class MappedMemoryViewImpl final : public MemoryViewImpl {
  public:
    // Maps the file behind fd (borrowed; not needed afterwards). A negative descriptor,
    // or a file that cannot be mapped or read, gives an invalid view; an empty file gives
    // a valid view of size 0 with no data. Never throws for a bad file.
    explicit MappedMemoryViewImpl(int fd);
    // Maps the file a stream has open (a closed stream gives an invalid view).
    explicit MappedMemoryViewImpl(const Velnor::IO::FileStream& file);
    ~MappedMemoryViewImpl() override;

    bool IsValid() const noexcept override { return file_ != nullptr; }
    const uint8_t* GetData() const noexcept override;
    uint64_t GetSize() const noexcept override;
    bool Truncated() const noexcept override;

  private:
    std::unique_ptr<Velnor::IO::MappedFile> file_;
};

// The address of byte `offset` of the view when [offset, offset + length) lies wholly
// inside it (offset below the size), else null. Overflow-safe for any offset and length.
inline const uint8_t* GetPointer(const MemoryViewImpl& view, uint64_t offset,
                                 uint64_t length) noexcept {
    const uint64_t size = view.GetSize();
    const uint8_t* data = view.GetData();
    if (!data || offset >= size || length > size - offset) return nullptr;
    return data + offset;
}
inline const uint8_t* GetPointer(const MemoryViewImpl& view, uint64_t offset) noexcept {
    return GetPointer(view, offset, 2);
}

}  // namespace Umbrane::detail
