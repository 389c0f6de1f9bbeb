#include "umbrane/engine.h"

#include <algorithm>
#include <string>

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

ScanResult Engine::ScanFile(const std::u16string& path, uint32_t flags) const {
    ScanContext context(path, path, flags);
    return ScanFileContext(context);
}

ScanResult Engine::ScanOpenFile(int fd, uint64_t size, const std::u16string& displayPath,
                                uint32_t flags) const {
    ScanContext context(fd, size, displayPath, 0, flags);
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

ScanResult Engine::ScanMemory(const void* data, uint64_t size, uint32_t flags) const {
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
    if (Decided(r) && Heuristics::IsTrustedSigner(context)) r.Merge(context.Trusted());
    return r;
}

ScanResult Engine::LookupSectionHashes(ScanContext& context) const {
    const PeImage& image = context.GetPeImage();
    if (!image.IsValid() || image.Sections().empty()) return context.Clean();
    const auto& view = context.GetMemoryView();
    const uint64_t size = view->GetSize();
    const uint32_t alignment = image.OptionalHeader().FileAlignment;
    for (const PeSection& section : image.Sections()) {
        uint64_t start = section.PointerToRawData;
        if (alignment != 0) start -= start % alignment;
        const uint64_t length = std::min(section.SizeOfRawData, section.VirtualSize);
        if (start >= size || length > size - start) continue;
        const std::vector<uint8_t> digest =
            Cryptography::Md5Of(view->GetData() + start, length);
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
