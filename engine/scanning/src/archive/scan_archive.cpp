// The pipeline's archive step: members extracted by the archive step are scanned with the
// whole pipeline, one level deeper, and their results attached to the archive's.
#include <string>

#include "umbrane/archive_scan.h"
#include "umbrane/engine.h"
#include "umbrane/memory_view.h"
#include "velnor/io/stream.h"

namespace Umbrane {

namespace {

std::string IncompleteReason(const ArchiveScanStatus& status) {
    if (!status.unopened.empty()) {
        return "The archive could not be extracted: " + status.unopened + ".";
    }
    switch (status.bound) {
        case ArchiveBound::Depth:
            return "The archive is nested too deeply to be extracted.";
        case ArchiveBound::Members:
            return "The archive has more members than are extracted.";
        case ArchiveBound::Bytes:
            return "The archive expands beyond the bytes that are extracted.";
        case ArchiveBound::Memory:
            return "Archive members did not fit the memory that archive scans may take at once.";
        case ArchiveBound::Stopped:
            return "The archive's extraction was stopped.";
        case ArchiveBound::None:
            break;
    }
    if (status.refused > 0) return "Archive members with unsafe names or links were refused.";
    if (status.longNames > 0) return "Archive members with names too long to be read were refused.";
    if (status.partial) return "Archive members could not be extracted.";
    return {};
}

}  // namespace

ScanResult Engine::ScanArchive(ScanContext& context, const GUID& format) const {
    ScanResult r = context.Clean();
    std::string incomplete;
    if (context.HasFlag(ScanFlags::kArchives) && context.MayExtract()) {
        // The archive is read where the context reads it: the file's descriptor, or a
        // member's bytes in memory.
        SevenZipArchive::ArchiveSource source;
        if (const auto& stream = context.GetStream()) {
            source.fd = stream->Descriptor();
        } else if (const auto& view = context.OpenMemoryView()) {
            source.bytes = {view->GetData(), static_cast<size_t>(view->GetSize())};
        }
        std::vector<ScanResult> scanned;  // by call, in the order members were extracted
        // Every archive of the file's tree draws on the file's one budget and stop.
        ScanTree& tree = context.Tree();
        const std::function<bool()> stopped = [&tree] { return tree.Stopped(); };
        const ArchiveScanStatus status = ScanArchiveMembers(
            format, source, context.Depth(), archiveSettings_, tree.totals,
            tree.stop != nullptr ? stopped : std::function<bool()>(),
            [&](const ArchiveMember& member) {
                const SevenZipArchive::MemberContent& content = member.content;
                if (content.bytes != nullptr) {
                    ScanContext inner(content.bytes->data(), content.bytes->size(),
                                      member.memberPath, member.depth, context.Flags());
                    inner.JoinTree(context);
                    scanned.push_back(ScanContent(inner));
                } else {
                    ScanContext inner(content.fd, content.size, member.memberPath, member.depth,
                                      context.Flags());
                    inner.JoinTree(context);
                    scanned.push_back(ScanContent(inner));
                }
            });
        r.innerResults.reserve(status.order.size());
        for (const uint64_t call : status.order) r.innerResults.push_back(std::move(scanned[call]));
        incomplete = IncompleteReason(status);
        // A nested archive's gap is this archive's too: its member results may be dropped
        // below, and the note must survive them.
        for (const ScanResult& member : r.innerResults) {
            if (!incomplete.empty()) break;
            incomplete = member.incomplete;
        }
    }
    // Without a detected member the archive's own hash decides, and its members' results
    // are not kept.
    if (!r.IsDetection()) r.Merge(LookupFileHash(context));
    r.incomplete = std::move(incomplete);
    return r;
}

}  // namespace Umbrane
