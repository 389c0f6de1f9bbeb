#include "streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace SevenZip {

namespace {

constexpr uint32_t kErrorNegativeSeek = 131;
constexpr HRESULT kInvalidFunction = static_cast<HRESULT>(0x80030001);  // STG_E_INVALIDFUNCTION

// Moves position as the library asks; end gives the stream's length (asked only for a
// seek from the end): HRESULT(uint64_t& length).
template <class End>
HRESULT SeekFrom(uint64_t& position, int64_t offset, uint32_t origin, End end,
                 uint64_t* newPosition) {
    int64_t base = 0;
    switch (origin) {
        case 0:
            break;
        case 1:
            base = static_cast<int64_t>(position);
            break;
        case 2: {
            uint64_t length = 0;
            if (const HRESULT hr = end(length); FAILED(hr)) return hr;
            base = static_cast<int64_t>(length);
            break;
        }
        default:
            return kInvalidFunction;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        return HRESULT_FROM_WIN32(kErrorNegativeSeek);
    }
    position = static_cast<uint64_t>(target);
    if (newPosition != nullptr) *newPosition = position;
    return S_OK;
}

HRESULT SeekFrom(int fd, uint64_t& position, int64_t offset, uint32_t origin,
                 uint64_t* newPosition) {
    return SeekFrom(
        position, offset, origin,
        [fd](uint64_t& length) {
            struct stat st {};
            if (fstat(fd, &st) != 0) return ErrnoResult();
            length = static_cast<uint64_t>(st.st_size);
            return S_OK;
        },
        newPosition);
}

}  // namespace

HRESULT ErrnoResult() {
    switch (errno) {
        case EACCES:
        case EPERM:
            return E_ACCESSDENIED;
        case ENOMEM:
            return E_OUTOFMEMORY;
        case ENOENT:
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        default:
            return E_FAIL;
    }
}

HRESULT InStreamWrapper::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IUnknown::kIid || iid == ISequentialInStream::kIid || iid == IInStream::kIid) {
        return Answer(static_cast<IInStream*>(this), object);
    }
    if (iid == IStreamGetSize::kIid) return Answer(static_cast<IStreamGetSize*>(this), object);
    *object = nullptr;
    return E_NOINTERFACE;
}

int64_t InStreamWrapper::ReadAt(uint64_t offset, uint8_t* data, uint32_t size) {
    uint32_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd_.Get(), data + done, size - done,
                                static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;  // the end of the file
        done += static_cast<uint32_t>(n);
    }
    return done;
}

HRESULT InStreamWrapper::Read(void* data, uint32_t size, uint32_t* processed) {
    if (processed != nullptr) *processed = 0;
    auto* out = static_cast<uint8_t*>(data);
    uint32_t done = 0;
    while (done < size) {
        const uint64_t at = position_ + done;
        if (block_ && at >= blockStart_ && at < blockStart_ + blockLength_) {
            const uint32_t offset = static_cast<uint32_t>(at - blockStart_);
            const uint32_t n = std::min(size - done, blockLength_ - offset);
            std::memcpy(out + done, block_.get() + offset, n);
            done += n;
            continue;
        }
        const uint32_t rest = size - done;
        if (rest >= kReadAhead) {  // a large read gains nothing from the block
            const int64_t n = ReadAt(at, out + done, rest);
            if (n < 0) return ErrnoResult();
            done += static_cast<uint32_t>(n);
            break;  // whole, or the end of the file
        }
        if (!block_) block_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
        blockLength_ = 0;
        const int64_t n = ReadAt(at, block_.get(), kReadAhead);
        if (n < 0) return ErrnoResult();
        blockStart_ = at;
        blockLength_ = static_cast<uint32_t>(n);
        if (blockLength_ == 0) break;  // the end of the file
    }
    position_ += done;
    if (processed != nullptr) *processed = done;
    return S_OK;  // a short read is the end of the file, not an error
}

HRESULT InStreamWrapper::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
    return SeekFrom(fd_.Get(), position_, offset, origin, newPosition);
}

HRESULT InStreamWrapper::GetSize(uint64_t* size) {
    if (size == nullptr) return E_POINTER;
    struct stat st {};
    if (fstat(fd_.Get(), &st) != 0) return ErrnoResult();
    *size = static_cast<uint64_t>(st.st_size);
    return S_OK;
}

HRESULT BytesInStream::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IUnknown::kIid || iid == ISequentialInStream::kIid || iid == IInStream::kIid) {
        return Answer(static_cast<IInStream*>(this), object);
    }
    if (iid == IStreamGetSize::kIid) return Answer(static_cast<IStreamGetSize*>(this), object);
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT BytesInStream::Read(void* data, uint32_t size, uint32_t* processed) {
    const uint64_t n = position_ < size_ ? std::min<uint64_t>(size, size_ - position_) : 0;
    if (n > 0) std::memcpy(data, data_ + position_, n);
    position_ += n;
    if (processed != nullptr) *processed = static_cast<uint32_t>(n);
    return S_OK;
}

HRESULT BytesInStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
    return SeekFrom(
        position_, offset, origin,
        [this](uint64_t& length) {
            length = size_;
            return S_OK;
        },
        newPosition);
}

HRESULT BytesInStream::GetSize(uint64_t* size) {
    if (size == nullptr) return E_POINTER;
    *size = size_;
    return S_OK;
}

HRESULT OutStreamWrapper::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IUnknown::kIid || iid == ISequentialOutStream::kIid || iid == IOutStream::kIid) {
        return Answer(static_cast<IOutStream*>(this), object);
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

bool MemberCopy::Take(uint64_t offset, const void* data, uint32_t size) {
    if (!valid || offset != bytes.size() || size > limit - bytes.size() || !hold.Grow(size)) {
        return false;
    }
    const auto* from = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), from, from + size);
    return true;
}

void MemberCopy::Drop() {
    valid = false;
    std::vector<uint8_t>().swap(bytes);
    hold.Shrink(hold.Size());
}

bool WriteAllAt(int fd, const void* data, size_t size, uint64_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool OutStreamWrapper::Cover(uint64_t end) {
    static const std::function<bool()> kNever;
    if (!charge_) return true;
    const std::function<bool()>& stopped =
        budget_ != nullptr && budget_->stopped != nullptr ? *budget_->stopped : kNever;
    if (charge_->Cover(end, stopped)) return true;
    if (budget_ != nullptr) budget_->noMemory = true;
    return false;
}

HRESULT OutStreamWrapper::MakeFile() {
    if (!Cover(copy_->bytes.size())) return E_ABORT;
    platform::UniqueFd fd = makeFile_();
    if (!fd) return ErrnoResult();
    makeFile_ = nullptr;
    copy_->hasFile = true;  // from here on a failed member has a file to delete
    const bool written = WriteAllAt(fd.Get(), copy_->bytes.data(), copy_->bytes.size(), 0);
    fd_ = std::move(fd);
    copy_->Drop();  // the file holds the bytes now
    return written ? S_OK : ErrnoResult();
}

HRESULT OutStreamWrapper::Write(const void* data, uint32_t size, uint32_t* processed) {
    if (processed != nullptr) *processed = 0;
    if (budget_ != nullptr && !budget_->Take(size)) return E_ABORT;
    if (makeFile_) {
        if (copy_->Take(position_, data, size)) {
            position_ += size;
            if (processed != nullptr) *processed = size;
            return S_OK;
        }
        if (const HRESULT hr = MakeFile(); FAILED(hr)) return hr;
    }
    if (!Cover(position_ + size)) return E_ABORT;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < size) {
        ssize_t n =
            pwrite(fd_.Get(), bytes + done, size - done, static_cast<off_t>(position_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (copy_) copy_->Drop();
            position_ += done;
            if (processed != nullptr) *processed = done;
            return n == 0 ? E_FAIL : ErrnoResult();
        }
        done += static_cast<uint32_t>(n);
    }
    if (copy_) copy_->Add(position_, data, size);
    position_ += done;
    if (processed != nullptr) *processed = done;
    return S_OK;
}

HRESULT OutStreamWrapper::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
    if (makeFile_) {
        if (const HRESULT hr = MakeFile(); FAILED(hr)) return hr;
    }
    return SeekFrom(fd_.Get(), position_, offset, origin, newPosition);
}

HRESULT OutStreamWrapper::SetSize(uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX)) return E_INVALIDARG;
    if (budget_ != nullptr && size > position_ && !budget_->Take(size - position_)) {
        return E_ABORT;
    }
    if (makeFile_) {
        if (const HRESULT hr = MakeFile(); FAILED(hr)) return hr;
    }
    if (ftruncate(fd_.Get(), static_cast<off_t>(size)) != 0) return ErrnoResult();
    if (copy_ && size != copy_->bytes.size()) copy_->Drop();  // no longer the file's bytes
    return S_OK;
}

}  // namespace SevenZip
