#include "umbrane/scan_context.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>
#include <stdexcept>

#include "umbrane/cryptography/authenticode.h"
#include "umbrane/cryptography/hash_algorithm.h"
#include "umbrane/data/signature.h"
#include "umbrane/memory_view.h"
#include "umbrane/pe_image.h"
#include "velnor/io/stream.h"

namespace Umbrane {

namespace {

// Open existing, read access, others may read (the platform has no share modes).
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kReadAccess = 1;
constexpr uint32_t kShareRead = 1;
// Files up to this size are read into memory rather than mapped: one read costs less
// than setting up, faulting in and tearing down a mapping, and most files are small.
constexpr uint64_t kReadWholeLimit = 4 << 20;

// The smallest buffer a thread keeps for reading files whole.
constexpr uint64_t kMinReadBuffer = 64 << 10;

// Memory for reading small files whole. Each thread keeps the largest buffer it gave back
// for its next file: a buffer in use costs no allocation and no page faults, where a fresh
// one of a few megabytes is mapped and faulted in page by page for every file. So a
// thread keeps at most kReadWholeLimit + 1 bytes.
class ReadBuffer {
  public:
    // A buffer of at least size bytes (at most kReadWholeLimit + 1).
    static ReadBuffer Take(uint64_t size) {
        ReadBuffer buffer;
        if (kept_.capacity >= size) {
            buffer.data_.reset(std::exchange(kept_.data, nullptr));
            buffer.capacity_ = std::exchange(kept_.capacity, 0);
            return buffer;
        }
        buffer.capacity_ =
            std::min(std::bit_ceil(std::max(size, kMinReadBuffer)), kReadWholeLimit + 1);
        buffer.data_ = std::make_unique_for_overwrite<uint8_t[]>(buffer.capacity_);
        return buffer;
    }
    ReadBuffer(ReadBuffer&&) noexcept = default;
    ReadBuffer& operator=(ReadBuffer&&) = delete;
    // Given back to the thread that lets go of it, which keeps the larger of two.
    ~ReadBuffer() {
        if (!data_ || kept_.exited || kept_.capacity >= capacity_) return;
        reaper_.Arm();
        delete[] std::exchange(kept_.data, data_.release());
        kept_.capacity = capacity_;
    }
    uint8_t* Data() const noexcept { return data_.get(); }

  private:
    ReadBuffer() = default;

    // Trivial, so that it can still be read while other thread objects are destroyed;
    // Reaper frees the buffer when the thread ends.
    struct Kept {
        uint8_t* data = nullptr;
        uint64_t capacity = 0;
        bool exited = false;
    };
    struct Reaper {
        // A thread_local is made, and its end registered, only once the thread uses it.
        void Arm() noexcept {}
        ~Reaper() {
            delete[] std::exchange(kept_.data, nullptr);
            kept_.capacity = 0;
            kept_.exited = true;
        }
    };
    static thread_local Kept kept_;
    static thread_local Reaper reaper_;

    std::unique_ptr<uint8_t[]> data_;
    uint64_t capacity_ = 0;
};

thread_local ReadBuffer::Kept ReadBuffer::kept_;
thread_local ReadBuffer::Reaper ReadBuffer::reaper_;

// The bytes of a small file, read whole.
class BufferMemoryViewImpl final : public detail::MemoryViewImpl {
  public:
    BufferMemoryViewImpl(ReadBuffer data, uint64_t size) noexcept
        : data_(std::move(data)), size_(size) {}
    bool IsValid() const noexcept override { return true; }
    const uint8_t* GetData() const noexcept override { return size_ ? data_.Data() : nullptr; }
    uint64_t GetSize() const noexcept override { return size_; }

  private:
    ReadBuffer data_;
    uint64_t size_;
};

std::string UpperHex(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0xF]);
    }
    return text;
}

}  // namespace

ScanContext::ScanContext(std::u16string_view path, std::u16string displayPath, uint32_t flags)
    : displayPath_(std::move(displayPath)),
      stream_(
          std::make_shared<Velnor::IO::FileStream>(path, kOpenExisting, kReadAccess, kShareRead)),
      flags_(flags) {
    result_ = NotScanned(0);
}

ScanContext::ScanContext(int fd, uint64_t size, std::u16string displayPath, uint64_t depth,
                         uint32_t flags)
    : displayPath_(std::move(displayPath)),
      stream_(std::make_shared<Velnor::IO::FileStream>(Velnor::IO::FileStream::Borrowed{fd, size})),
      depth_(depth),
      flags_(flags) {
    result_ = NotScanned(0);
}

ScanContext::ScanContext(const void* data, uint64_t size, std::u16string displayPath,
                         uint32_t flags)
    : ScanContext(data, size, std::move(displayPath), 0, flags) {}

ScanContext::ScanContext(const void* data, uint64_t size, std::u16string displayPath,
                         uint64_t depth, uint32_t flags)
    : displayPath_(std::move(displayPath)),
      view_(std::make_shared<detail::RawMemoryViewImpl>(data, size)),
      depth_(depth),
      flags_(flags) {
    result_ = NotScanned(0);
}

ScanContext::~ScanContext() = default;

bool ScanContext::IsOpen() const noexcept {
    return (view_ && view_->IsValid()) || (stream_ && stream_->CanRead());
}

uint64_t ScanContext::GetContentSize() const {
    if (view_ && view_->IsValid()) return view_->GetSize();
    if (stream_ && stream_->CanRead()) return stream_->GetLength();
    throw std::logic_error("Scan context is not initialized properly.");
}

const std::shared_ptr<const detail::MemoryViewImpl>& ScanContext::GetMemoryView() {
    if ((view_ && view_->IsValid()) || !stream_ || !stream_->CanRead()) return view_;
    return MakeView(StreamLength());
}

uint64_t ScanContext::StreamLength() const {
    uint64_t size = 0;
    return stream_->LengthAtOpen(size) ? size : stream_->GetLength();
}

const std::shared_ptr<const detail::MemoryViewImpl>& ScanContext::MakeView(uint64_t size) {
    if (size > kReadWholeLimit) {
        view_ = std::make_shared<detail::MappedMemoryViewImpl>(stream_->Descriptor());
        return view_;
    }
    // One byte more than the length is asked for, so that one read both takes the file
    // and shows whether it grew; a read that stops short of the length is asked again.
    ReadBuffer bytes = ReadBuffer::Take(size + 1);
    stream_->SetPosition(0);
    uint64_t total = stream_->Read(bytes.Data(), size + 1);
    while (total < size) {
        const uint64_t n = stream_->Read(bytes.Data() + total, size + 1 - total);
        if (n == 0) break;
        total += n;
    }
    // A file that shrank meanwhile keeps its length, the lost tail reading as zeros, as
    // a mapping would show it; one that grew is judged on the length it had.
    if (total < size) {
        std::memset(bytes.Data() + total, 0, size - total);
        changed_ = true;
    } else if (total > size) {
        changed_ = true;
    }
    buffered_ = true;
    view_ = std::make_shared<BufferMemoryViewImpl>(std::move(bytes), size);
    return view_;
}

void ScanContext::ReadWholeIfSmall() {
    if ((view_ && view_->IsValid()) || !stream_ || !stream_->CanRead()) return;
    if (const uint64_t size = StreamLength(); size <= kReadWholeLimit) MakeView(size);
}

bool ScanContext::ContentChanged() const noexcept {
    return changed_ || (view_ && view_->Truncated());
}

const PeImage& ScanContext::GetPeImage() {
    if (!peImage_) peImage_ = std::make_unique<PeImage>(GetMemoryView());
    return *peImage_;
}

const Cryptography::AuthenticodeSignature& ScanContext::GetAuthenticodeSignature() {
    if (!signature_)
        signature_ = std::make_unique<Cryptography::AuthenticodeSignature>(GetPeImage());
    return *signature_;
}

const std::vector<uint8_t>& ScanContext::GetMd5() {
    if (!md5_.empty()) return md5_;
    if (view_ && view_->IsValid() && (buffered_ || !stream_)) {
        md5_ = Cryptography::Md5Of(view_->GetData(), view_->GetSize());
    } else if (stream_ && stream_->CanRead()) {
        // A file is hashed through reads even when it is mapped: the bytes are the same,
        // and copying them costs far less than faulting in a fresh mapping page by page,
        // which matters because hashing whole files is most of a scan.
        const uint64_t expected = GetContentSize();
        uint64_t total = 0;
        stream_->SetPosition(0);
        bool cut = false;
        md5_ = Cryptography::Md5OfReads([&](uint8_t* block, uint64_t size) -> uint64_t {
            // Each read is a block of the hash's: the stop is looked at that often.
            if (Stopped()) {
                cut = true;
                return 0;
            }
            const uint64_t n = stream_->Read(block, size);
            total += n;
            return n;
        });
        if (cut) {
            md5_.clear();
            return md5_;
        }
        // A file that grew or shrank since it was opened is not the content judged.
        changed_ = changed_ || total != expected;
    } else {
        throw std::logic_error("Scan context is not initialized properly.");
    }
    md5Text_ = UpperHex(md5_);
    return md5_;
}

uint64_t ScanContext::GetEntryPointOffset() {
    if (!entryPointKnown_) {
        const PeImage& image = GetPeImage();
        entryPointOffset_ =
            image.IsValid() ? image.RvaToFileOffset(image.OptionalHeader().AddressOfEntryPoint) : 0;
        entryPointKnown_ = true;
    }
    return entryPointOffset_;
}

const uint8_t* ScanContext::GetEntryPointCode() {
    const uint64_t offset = GetEntryPointOffset();
    const auto& view = GetMemoryView();
    return view ? detail::GetPointer(*view, offset, 1) : nullptr;
}

uint64_t ScanContext::GetBytesAfterEntryPoint() {
    const uint64_t offset = GetEntryPointOffset();
    const uint64_t size = IsOpen() ? GetContentSize() : 0;
    return offset < size ? size - offset : 0;
}

ScanResult ScanContext::Build(int32_t level,
                              std::shared_ptr<const Data::Signature> signature) const {
    ScanResult r;
    r.path = displayPath_;
    r.size = IsOpen() ? GetContentSize() : 0;
    r.kind = FileKindOf(typeId_);
    r.level = level;
    r.signature = std::move(signature);
    r.md5Text = md5Text_;
    return r;
}

ScanResult ScanContext::NotScanned(uint64_t size) const {
    ScanResult r;
    r.path = displayPath_;
    r.size = size;
    return r;
}

ScanResult ScanContext::Clean() const { return Build(kClean, nullptr); }

ScanResult ScanContext::Trusted() const { return Build(kTrusted, nullptr); }

ScanResult ScanContext::InfectedBy(std::shared_ptr<const Data::Signature> record) const {
    return Build(kInfected, std::move(record));
}

ScanResult ScanContext::DetectedByName(int32_t level, std::string_view threatName) const {
    return Build(level,
                 std::make_shared<Data::HeuristicsBasedMalwareSignature>(std::string(threatName)));
}

}  // namespace Umbrane
