// The state of one content while the scan pipeline judges it: where its bytes come from
// (a file or a caller's buffer), the facts learned about them (type id, PE image,
// Authenticode outcome, entry point, MD5) and the running result. Every check reads the
// content only through its context, and each fact is computed at most once per context.
//
// A file is opened for reading when the context is made (or read through the caller's
// descriptor); the first time a check asks for
// the memory view a small file is read whole and a large one mapped whole, read-only. The
// mapping is guarded, so a file that is shortened while it is scanned reads as zeros past
// its new end instead of ending the process (ContentChanged() then tells the scan). A memory
// context reads the caller's bytes in place; the caller keeps them alive for the scan.
//
// Threading: a context belongs to the one thread that scans with it. Failure: a file that
// cannot be opened leaves the context closed (IsOpen() false), never an exception;
// GetContentSize on a closed context throws std::logic_error "Scan context is not
// initialized properly."; fact getters pass on the errors of the stream they read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sevenzip/archive.h"
#include "umbrane/scan_result.h"
#include "umbrane/scan_stop.h"

namespace Velnor::IO {
class FileStream;
}
namespace Umbrane::detail {
class MemoryViewImpl;
}
namespace Umbrane::Cryptography {
class AuthenticodeSignature;
}
namespace Umbrane {
class PeImage;
}

namespace Umbrane {

// What the scan of one top-level content shares with the scans of its archives' members
// at every depth: its stop, and its one extraction budget (members and bytes), so that a
// nested archive gets what the levels above left of it, never a budget of its own.
struct ScanTree {
    const ScanStop* stop = nullptr;  // none: the scan runs to its end
    SevenZipArchive::ExtractTotals totals;
    bool Stopped() const noexcept { return stop != nullptr && stop->Stopped(); }
};

class ScanContext {
  public:
    // A file: opens path for reading (open existing, read access, others may read).
    // displayPath is what results carry; depth 0.
    ScanContext(std::u16string_view path, std::u16string displayPath, uint32_t flags);
    // A file the caller opened: fd is read but never closed (the caller keeps it open for
    // the context's life), size is its length by the caller's own status call.
    // displayPath is what results carry; depth is 0 at the top level, the parent's + 1
    // for an archive member.
    ScanContext(int fd, uint64_t size, std::u16string displayPath, uint64_t depth, uint32_t flags);
    // A caller's buffer (not copied) handed to a memory scan: judged whole, depth 0.
    ScanContext(const void* data, uint64_t size, std::u16string displayPath, uint32_t flags);
    // An archive member's bytes the caller holds (not copied; size above 0), at depth
    // (above 0).
    ScanContext(const void* data, uint64_t size, std::u16string displayPath, uint64_t depth,
                uint32_t flags);
    ~ScanContext();
    ScanContext(const ScanContext&) = delete;
    ScanContext& operator=(const ScanContext&) = delete;

    // Whether an archive's members may be extracted from the content: a file's or a
    // member's, not the bytes of a memory scan, which are judged whole.
    bool MayExtract() const noexcept { return stream_ != nullptr || depth_ > 0; }
    const std::u16string& DisplayPath() const noexcept { return displayPath_; }
    uint64_t Depth() const noexcept { return depth_; }
    uint32_t Flags() const noexcept { return flags_; }
    bool HasFlag(uint32_t flag) const noexcept { return (flags_ & flag) != 0; }

    // The scan stops when stop (may be null; it must outlive the context) says so. Set on
    // a top-level context before its scan.
    void SetStop(const ScanStop* stop) noexcept { tree_->stop = stop; }
    // A member's context joins the tree of the archive's context it was extracted from.
    void JoinTree(const ScanContext& archive) noexcept { tree_ = archive.tree_; }
    ScanTree& Tree() noexcept { return *tree_; }
    // Whether the scan was asked to stop (see ScanStop); the reason is then StopReason().
    bool Stopped() const noexcept { return tree_->Stopped(); }
    const char* StopReason() const noexcept {
        return tree_->stop != nullptr ? tree_->stop->Reason() : "";
    }
    // A step that judged only part of the content (a bound reached) says why here; the
    // result carries the first such note (ScanResult::incomplete).
    void NoteIncomplete(std::string reason) {
        if (incomplete_.empty()) incomplete_ = std::move(reason);
    }
    const std::string& Incomplete() const noexcept { return incomplete_; }

    // Whether the file stream or the memory view is open.
    bool IsOpen() const noexcept;
    // The view's size when it is open, else the open stream's length.
    uint64_t GetContentSize() const;
    // The file stream: none for a memory context, not open when the file could not be.
    const std::shared_ptr<Velnor::IO::FileStream>& GetStream() const noexcept { return stream_; }
    // The memory view, reading or mapping the whole file on the first call when the stream
    // is open.
    // Null when there is neither (a file that could not be opened).
    const std::shared_ptr<const detail::MemoryViewImpl>& GetMemoryView();
    // The view only when it is already open (never maps); may be null.
    // Reads a file of a few megabytes whole now, so that its type, its rules and its hash
    // all look at the same bytes, read once; a larger file is left to be read as needed.
    // The bytes go to memory the thread keeps for its next file, not a fresh allocation.
    void ReadWholeIfSmall();
    const std::shared_ptr<const detail::MemoryViewImpl>& OpenMemoryView() const noexcept {
        return view_;
    }
    // True when the file changed size while it was read (a mapped page found gone, or a
    // hash that read more or fewer bytes than the content had): the facts computed may
    // not be the file's.
    bool ContentChanged() const noexcept;

    // The content parsed as a PE image, once; later calls give the same image, valid or not.
    const PeImage& GetPeImage();
    // The kept image's Authenticode outcome, verified once.
    const Cryptography::AuthenticodeSignature& GetAuthenticodeSignature();
    // The MD5 of the whole content, once: bytes already in memory are hashed in place, a
    // mapped or unread file is read from position 0 through its stream. Sets Md5Text().
    // Empty when the scan was stopped before the hash was whole: no verdict rests on the
    // hash of a part.
    const std::vector<uint8_t>& GetMd5();
    // Upper-case hex of the digest; empty until GetMd5 ran.
    const std::string& Md5Text() const noexcept { return md5Text_; }

    // AddressOfEntryPoint as a file offset through the section table (0 when no section
    // holds it), computed once.
    uint64_t GetEntryPointOffset();
    // The view's bytes at the entry point's file offset; null when there are none.
    const uint8_t* GetEntryPointCode();
    // Content size minus the entry point's offset when the offset is inside, else 0.
    uint64_t GetBytesAfterEntryPoint();

    int32_t TypeId() const noexcept { return typeId_; }
    void SetTypeId(int32_t typeId) noexcept { typeId_ = typeId; }

    // The running result while the pipeline works; the pipeline hands it over (moves it
    // out) as its answer.
    ScanResult& Result() noexcept { return result_; }

    // Result builders: display path, content size, kind of the type id and the current MD5
    // text of this context.
    ScanResult NotScanned(uint64_t size) const;  // level 0, kind none, no MD5 text
    ScanResult Clean() const;
    ScanResult Trusted() const;
    ScanResult InfectedBy(std::shared_ptr<const Data::Signature> record) const;
    // A heuristic signature carrying the threat name; level 2 or 3.
    ScanResult DetectedByName(int32_t level, std::string_view threatName) const;
    ScanResult InfectedByName(std::string_view threatName) const {
        return DetectedByName(kInfected, threatName);
    }
    ScanResult SuspiciousByName(std::string_view threatName) const {
        return DetectedByName(kSuspicious, threatName);
    }

  private:
    // The view of the stream's content of this length: read whole when small, else mapped.
    const std::shared_ptr<const detail::MemoryViewImpl>& MakeView(uint64_t size);
    // The file's length as its open found it, else as the file says now.
    uint64_t StreamLength() const;
    ScanResult Build(int32_t level, std::shared_ptr<const Data::Signature> signature) const;

    std::u16string displayPath_;
    std::shared_ptr<Velnor::IO::FileStream> stream_;
    std::shared_ptr<const detail::MemoryViewImpl> view_;
    std::unique_ptr<PeImage> peImage_;                                // null until parsed
    std::unique_ptr<Cryptography::AuthenticodeSignature> signature_;  // null until verified
    uint64_t entryPointOffset_ = 0;
    bool entryPointKnown_ = false;
    bool changed_ = false;
    bool buffered_ = false;  // the view holds the file's bytes, read whole
    int32_t typeId_ = 0;
    std::vector<uint8_t> md5_;
    std::string md5Text_;
    ScanResult result_;
    std::shared_ptr<ScanTree> tree_ = std::make_shared<ScanTree>();
    std::string incomplete_;
    uint64_t depth_ = 0;
    uint32_t flags_ = 0;
};

}  // namespace Umbrane
