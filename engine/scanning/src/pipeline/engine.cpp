#include "umbrane/engine.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "umbrane/cryptography/hash_algorithm.h"
#include "umbrane/data/signature.h"
#include "umbrane/file_scan_task.h"
#include "umbrane/heuristics.h"
#include "umbrane/memory_view.h"
#include "umbrane/pe_image.h"
#include "umbrane/url/url_lookup.h"
#include "velnor/io/path.h"
#include "velnor/io/stream.h"

namespace Umbrane {

namespace {

bool Decided(const ScanResult& result) { return result.IsDetection(); }

enum TypeId : int32_t {
    kTypeGeneric = 1,  // media streams, PostScript, SQLite and the like: hashed like programs
    kTypeImage = 2,
    kTypePe = 9,
};

// Bounds of the section-hash step. The section table's count is the file's to say (up to
// 65,535), and any number of its entries may name the same range or ranges that overlap:
// a range named twice is hashed once, and the step hashes at most kMaxHashedSections
// distinct ranges and kSectionBytesPerFileByte times the file's size in all. A real image's
// sections lie side by side in the file (their bytes add up to less than it) and number a
// few dozen at most (older loaders refused more than 96), so neither bound is reached by
// anything a linker makes; past either, the result says that the sections were not all
// looked up.
constexpr size_t kMaxHashedSections = 1024;
constexpr uint64_t kSectionBytesPerFileByte = 2;

// Ranges larger than this are hashed a block at a time, with the scan's stop looked at
// between blocks.
constexpr uint64_t kHashBlock = 1 << 20;

// A scan whose archives extracted more than this many bytes or members (whose names and
// results the heap held) gives the freed memory back to the system when it ends: the
// allocator keeps what a thread freed for that thread's next allocations, which for a
// large archive is far more than the next file needs, and on every scanning thread.
constexpr uint64_t kTrimAfterBytes = 64 << 20;
constexpr uint64_t kTrimAfterMembers = 4096;

// The MD5 of [data, data + length), or an empty digest when the scan was stopped first.
std::vector<uint8_t> Md5OfRange(const ScanContext& context, const uint8_t* data, uint64_t length) {
    if (length <= kHashBlock) return Cryptography::Md5Of(data, length);
    uint64_t at = 0;
    bool cut = false;
    std::vector<uint8_t> digest = Cryptography::Md5OfReads([&](uint8_t* block, uint64_t size) {
        if (context.Stopped()) {
            cut = true;
            return uint64_t{0};
        }
        const uint64_t n = std::min(size, length - at);
        std::memcpy(block, data + at, n);
        at += n;
        return n;
    });
    if (cut) digest.clear();
    return digest;
}

struct RangeHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& range) const noexcept {
        return std::hash<uint64_t>()(range.first * 0x9E3779B97F4A7C15ull ^ range.second);
    }
};

}  // namespace

Engine::Engine() : fileTypes_(FileTypeTable::Build()) {}

Engine::~Engine() = default;

bool Engine::Initialize(const std::u16string& folder) {
    databaseInfo_.clear();
    const auto open = [&](Data::DatabaseSet& set, std::u16string_view name) {
        if (!set.Open(Velnor::IO::Path::Combine(folder, name))) return false;
        databaseInfo_.push_back(set.PartCount() > 0 ? set.Part(0).GetInfo() : Data::DatabaseInfo{});
        return true;
    };
    if (!open(gms_, u"gms.cdb") || !open(gbs_, u"gbs.cdb") || !open(pes_, u"pes.cdb")) return false;
    open(uas_, u"uas.cdb");  // optional: without it URLs find no records
    return true;
}

ScanResult Engine::ScanFile(const std::u16string& path, uint32_t flags,
                            const ScanStop* stop) const {
    ScanContext context(path, path, flags);
    context.SetStop(stop);
    return ScanFileContext(context);
}

ScanResult Engine::ScanOpenFile(int fd, uint64_t size, const std::u16string& displayPath,
                                uint32_t flags, const ScanStop* stop) const {
    ScanContext context(fd, size, displayPath, 0, flags);
    context.SetStop(stop);
    return ScanFileContext(context);
}

ScanResult Engine::ScanFileContext(ScanContext& context) const {
    if (!context.IsOpen()) return context.NotScanned(0);
    // A small file is read now, and its size then comes from what was read, not from
    // asking the file again.
    context.ReadWholeIfSmall();
    if (context.GetContentSize() == 0) return context.Clean();
    return ScanContent(context);
}

ScanResult Engine::ScanMemory(const void* data, uint64_t size, uint32_t flags,
                              const ScanStop* stop) const {
    if (size == 0) {
        ScanResult clean;
        clean.level = kClean;
        return clean;
    }
    if (data == nullptr) {
        ScanResult notScanned;
        notScanned.size = size;
        return notScanned;
    }
    ScanContext context(data, size, std::u16string(), flags);
    context.SetStop(stop);
    return ScanContent(context);
}

ScanResult Engine::ScanContent(ScanContext& context) const {
    if (!context.IsOpen()) return context.NotScanned(0);

    context.ReadWholeIfSmall();
    const auto& view = context.OpenMemoryView();
    const FileTypeDetection type = view && view->IsValid()
                                       ? fileTypes_.Detect(*view)
                                       : fileTypes_.Detect(*context.GetStream());
    context.SetTypeId(type.id);

    ScanResult& r = context.Result();
    r.Merge(context.Clean());
    switch (type.id) {
        case kTypeGeneric:
        case kTypePe:
            r.Merge(ScanPortableExecutable(context));
            break;
        case kTypeImage:
            r.Merge(ScanImage(context));
            break;
        case FileTypeTable::kIsoMediaId:
            break;  // media boxes carry no code the rules or the hash sets look at
        default:
            if (const GUID* format = ArchiveFormatOfType(type.id)) {
                r.Merge(ScanArchive(context, *format));
            } else {
                r.Merge(ScanOther(context));
            }
            break;
    }

    if (IsTrustedContent(context)) r.Merge(context.Trusted());
    if (Decided(r)) {
        context.GetMd5();
        r.md5Text = context.Md5Text();
    }
    // A step that left part of the content unjudged (a bound) says so, as an archive's
    // step does for its members.
    if (r.incomplete.empty()) r.incomplete = context.Incomplete();
    if (const auto& totals = context.Tree().totals;
        context.Depth() == 0 &&
        (totals.bytes > kTrimAfterBytes || totals.members > kTrimAfterMembers)) {
        malloc_trim(0);
    }
    // A scan stopped before its end keeps what it found; without a finding, what it saw
    // decides nothing.
    if (context.Stopped() && !Decided(r)) {
        ScanResult stopped = context.NotScanned(context.GetContentSize());
        stopped.error = context.StopReason();
        return stopped;
    }
    // A file shortened while it was read gave zeros for its lost bytes: no verdict rests
    // on them.
    if (context.ContentChanged()) {
        ScanResult changed = context.NotScanned(context.GetContentSize());
        changed.error = "The file changed while it was scanned.";
        r.Merge(std::move(changed));
    }
    // Handed over, not copied: an archive's result carries every member's.
    return std::move(r);
}

ScanResult Engine::ScanPortableExecutable(ScanContext& context) const {
    ScanResult r = context.HasFlag(ScanFlags::kKnownThreatRules) ? Heuristics::CheckParite(context)
                                                                 : context.Clean();
    if (!Decided(r)) r.Merge(LookupSectionHashes(context));
    if (!Decided(r)) r.Merge(LookupFileHash(context));
    if (!Decided(r)) {
        if (context.HasFlag(ScanFlags::kSuspiciousFileHeuristics)) {
            ScanResult packed = Heuristics::CheckPacked(context, kPackedThreshold);
            r.Merge(Decided(packed) ? std::move(packed) : Heuristics::CheckUnusualPE(context));
        } else {
            r.Merge(context.Clean());
        }
    }
    // The signer's check reads the whole image twice (its checksum, its digest): a stopped
    // scan keeps its detection without it.
    if (Decided(r) && !context.Stopped() && Heuristics::IsTrustedSigner(context)) {
        r.Merge(context.Trusted());
    }
    return r;
}

ScanResult Engine::LookupSectionHashes(ScanContext& context) const {
    const PeImage& image = context.GetPeImage();
    if (!image.IsValid() || image.Sections().empty()) return context.Clean();
    const auto& view = context.GetMemoryView();
    const uint64_t size = view->GetSize();
    const uint32_t alignment = image.OptionalHeader().FileAlignment;
    std::unordered_set<std::pair<uint64_t, uint64_t>, RangeHash> hashed;
    const uint64_t byteBudget =
        size > UINT64_MAX / kSectionBytesPerFileByte ? UINT64_MAX : size * kSectionBytesPerFileByte;
    uint64_t bytesHashed = 0;
    for (const PeSection& section : image.Sections()) {
        if (context.Stopped()) return context.Clean();
        uint64_t start = section.PointerToRawData;
        if (alignment != 0) start -= start % alignment;
        const uint64_t length = std::min(section.SizeOfRawData, section.VirtualSize);
        if (start >= size || length > size - start) continue;
        if (hashed.contains({start, length})) continue;
        if (hashed.size() >= kMaxHashedSections || length > byteBudget - bytesHashed) {
            context.NoteIncomplete(
                "The file's section table names more section data than is looked up.");
            break;
        }
        hashed.emplace(start, length);
        bytesHashed += length;
        const std::vector<uint8_t> digest = Md5OfRange(context, view->GetData() + start, length);
        if (digest.empty()) return context.Clean();  // stopped
        for (const auto& record : pes_.FindPESectionHashSignatures(digest)) {
            if (record->Size() == 0 || record->Size() == length) return context.InfectedBy(record);
        }
    }
    return context.Clean();
}

ScanResult Engine::ScanImage(ScanContext& context) const {
    ScanResult r = context.HasFlag(ScanFlags::kKnownThreatRules) ? Heuristics::CheckMs04028(context)
                                                                 : context.Clean();
    if (!Decided(r)) r.Merge(LookupFileHash(context));
    return r;
}

ScanResult Engine::ScanOther(ScanContext& context) const {
    ScanResult r = Heuristics::CheckEicar(context);
    if (!Decided(r)) r.Merge(LookupFileHash(context));
    return r;
}

ScanResult Engine::LookupFileHash(ScanContext& context) const {
    if (context.GetContentSize() > maxFileHashSize_) return context.Clean();
    const std::vector<uint8_t>& digest = context.GetMd5();
    if (digest.empty()) return context.Clean();  // stopped before the hash was whole
    const auto records = gms_.FindFileHashSignatures(digest);
    const uint64_t size = context.GetContentSize();
    for (const auto& record : records) {
        if (record->Size() == 0 || record->Size() == size) return context.InfectedBy(record);
    }
    return context.Clean();
}

bool Engine::IsTrustedContent(ScanContext& context) const {
    if (context.GetContentSize() > maxTrustedContentSize_) return false;
    const std::vector<uint8_t>& digest = context.GetMd5();
    if (digest.empty()) return false;
    const auto records = gbs_.FindFileHashSignatures(digest);
    const uint64_t size = context.GetContentSize();
    for (const auto& record : records) {
        if (record->Kind() == Data::kFileHash && record->Size() == size && record->Hash() == digest)
            return true;
    }
    return false;
}

std::shared_ptr<detail::FileScanTaskImpl> Engine::ScanFileAsync(
    const std::u16string& path, uint32_t flags,
    std::unique_ptr<detail::FileScanObserver> observer) const {
    return std::make_shared<detail::FileScanTaskImpl>(*this, path, flags, std::move(observer));
}

std::future<UrlLookupResult> Engine::ScanUrlAsync(const std::u16string& url) const {
    // A lookup reads a few index entries and pages already in memory: less work than
    // handing it to another thread and waking the caller again, which is what every
    // caller would then wait for.
    std::promise<UrlLookupResult> result;
    result.set_value(LookupUrl(url));
    return result.get_future();
}

UrlLookupResult Engine::LookupUrl(const std::u16string& url) const {
    return {url, Url::LookupVerdict(uas_, url)};
}

bool Engine::IsTemporaryPath(const std::u16string& /*path*/) const {
    // Archive members are extracted into memory, never into a folder: no path is the
    // engine's own.
    return false;
}

}  // namespace Umbrane
