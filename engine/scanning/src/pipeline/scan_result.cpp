#include "umbrane/scan_result.h"

#include <algorithm>

namespace Umbrane {

FileKind FileKindOf(int32_t typeId) noexcept {
    switch (typeId) {
        case 0:
            return FileKind::None;
        case 9:   // MS-EXE/DLL
        case 17:  // ELF
        case 23:  // Mach-O
        case 24:  // Universal Binary/Java Bytecode
            return FileKind::Executable;
        case 19:  // OLE2 container
        case 20:  // RTF
        case 30:  // PDF
            return FileKind::Document;
        case 3:   // GZip
        case 7:   // BZip
        case 10:  // ZIP
        case 12:  // RAR
        case 14:  // ARJ
        case 21:  // TAR
        case 25:  // 7zip
        case 32:  // MS CAB
            return FileKind::Archive;
        case 2:
            return FileKind::Image;
        case 11:  // RIFF, RIFX
        case 36:  // ISO base media
            return FileKind::MediaContainer;
        case 6:
            return FileKind::Mail;
        default:
            return FileKind::Other;
    }
}

int32_t ScanResult::AggregateLevel(const std::vector<ScanResult>& results) noexcept {
    if (results.empty()) return kClean;
    bool suspicious = false;
    bool allNotScanned = true;
    for (const ScanResult& r : results) {
        const int32_t level = r.Level();
        if (level == kInfected) return kInfected;
        suspicious = suspicious || level == kSuspicious;
        allNotScanned = allNotScanned && level == kNotScanned;
    }
    if (suspicious) return kSuspicious;
    return allNotScanned ? kNotScanned : kClean;
}

int32_t ScanResult::Level() const noexcept {
    return innerResults.empty() ? level : AggregateLevel(innerResults);
}

bool ScanResult::IsDetection() const noexcept {
    const int32_t l = Level();
    return l == kInfected || l == kSuspicious;
}

void ScanResult::Merge(ScanResult&& other) { *this = std::move(other); }

}  // namespace Umbrane
