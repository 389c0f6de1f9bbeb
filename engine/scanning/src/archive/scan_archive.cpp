// The pipeline's archive step: members extracted by the archive step are scanned with the
// whole pipeline, one level deeper, and their results attached to the archive's.
#include <string>

#include "umbrane/archive_scan.h"
#include "umbrane/engine.h"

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
        case ArchiveBound::None:
            break;
    }
    if (status.refused > 0) return "Archive members with unsafe names or links were refused.";
    if (status.partial) return "Archive members could not be extracted.";
    return {};
}

}  // namespace

ScanResult Engine::ScanArchive(ScanContext& context, const GUID& format) const {
    ScanResult r = context.Clean();
    std::string incomplete;
    // A memory scan has no file for the library to open: it is judged whole. A member
    // kept in memory gets its file now, unless it is too deep to be extracted anyway.
    const bool wanted = context.HasFlag(ScanFlags::kArchives) && !context.Path().empty();
    if (wanted && context.Depth() < archiveSettings_.maxDepth && !context.EnsureFile()) {
        incomplete = "The archive could not be extracted: it could not be written to a "
                     "private folder.";
    } else if (wanted) {
        std::vector<ScanResult> scanned;  // by call, in the order members were extracted
        const ArchiveScanStatus status = ScanArchiveMembers(
            format, context.Path(), context.Depth(), archiveSettings_,
            [&](const ArchiveMember& member) {
                if (member.content != nullptr) {
                    ScanContext inner(member.content->data(), member.content->size(),
                                      member.path, member.memberPath, member.depth,
                                      context.Flags());
                    inner.SetFileWriter([&member] { return member.WriteFile(); });
                    scanned.push_back(ScanContent(inner));
                    return;
                }
                ScanContext inner(member.path, member.memberPath, member.depth, context.Flags());
                scanned.push_back(ScanContent(inner));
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
