#include "umbrane/archive_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <system_error>

#include "platform/text.h"

namespace Umbrane {

namespace {

// Calls visit(full path) for every regular file below root: folders breadth first, entries
// in the file system's order. Links are not followed (extraction writes none).
template <class Visit>
void ForEachFile(const std::string& root, Visit&& visit) {
    std::deque<std::string> pending{root};
    while (!pending.empty()) {
        std::string folder = std::move(pending.front());
        pending.pop_front();
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) continue;
        std::vector<std::string> files;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // The entry's type comes with it on most file systems; only where it does not
            // is the entry asked.
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                pending.push_back(folder + "/" + name);
            } else if (type == DT_REG) {
                files.push_back(folder + "/" + name);
            }
        }
        closedir(dir);
        for (const std::string& file : files) visit(file);  // the folder is closed first
    }
}

ArchiveBound BoundOf(SevenZipArchive::ExtractBound bound) {
    switch (bound) {
        case SevenZipArchive::ExtractBound::Members:
            return ArchiveBound::Members;
        case SevenZipArchive::ExtractBound::Bytes:
            return ArchiveBound::Bytes;
        default:
            return ArchiveBound::None;
    }
}

// Member contents kept in memory per extraction, beside the files on the memory file
// system: most members are small and are then scanned without reading their files back.
// A nested archive is extracted while its parent's members wait, so it keeps less.
constexpr uint64_t kKeptBytes = 64 << 20;
constexpr uint64_t kNestedKeptBytes = 16 << 20;

}  // namespace

const GUID* ArchiveFormatOfType(int32_t typeId) noexcept {
    namespace F = SevenZipArchive::Format;
    switch (typeId) {
        case 3:
            return &F::kGZip;
        case 7:
            return &F::kBZip2;
        case 10:
            return &F::kZip;
        case 12:
            return &F::kRar;
        case 14:
            return &F::kArj;
        case 21:
            return &F::kTar;
        case 25:
            return &F::kSevenZip;
        case 32:
            return &F::kCab;
        case 33:
            return &F::kXar;
        case 34:
            return &F::kGpt;
        default:
            return nullptr;
    }
}

SevenZipArchive::ExtractReport ExtractArchive(const GUID& formatId,
                                              const std::u16string& archivePath,
                                              const std::u16string& destination,
                                              const ArchiveScanSettings& settings,
                                              uint64_t keptBytes) {
    SevenZipArchive::Settings library{settings.libraryPath, settings.password};
    SevenZipArchive::ExtractLimits limits{settings.maxMembers, settings.maxTotalBytes,
                                          keptBytes};
    // Members are read back once and deleted: their times and modes do not matter.
    return SevenZipArchive::ExtractArchive(formatId, archivePath, destination, library, limits,
                                           SevenZipArchive::MemberAttributes::Scratch);
}

ArchiveScanStatus ScanArchiveMembers(const GUID& formatId, const std::u16string& archivePath,
                                     uint64_t depth, const ArchiveScanSettings& settings,
                                     const std::function<void(const ArchiveMember&)>& scanMember) {
    ArchiveScanStatus status;
    if (depth >= settings.maxDepth) {
        status.bound = ArchiveBound::Depth;
        status.partial = true;
        return status;
    }
    // Without a folder or an archive that opens, the archive is judged as plain content,
    // and its result says that its members were not looked at.
    std::shared_ptr<TemporaryFolder> folder;
    try {
        folder = TemporaryFolder::Make();
    } catch (const std::system_error& e) {
        status.partial = true;
        status.unopened = std::string("no private folder could be made to extract it into (") +
                          e.code().message() + ")";
        return status;
    }
    SevenZipArchive::ExtractReport report =
        ExtractArchive(formatId, archivePath, folder->Path(), settings,
                       depth == 0 ? kKeptBytes : kNestedKeptBytes);
    if (!report.opened) {
        status.partial = true;
        status.unopened = report.loaded ? "the archive could not be opened"
                                        : "the 7-Zip library could not be loaded";
        return status;
    }

    status.extracted = true;
    status.partial = !report.Complete();
    status.bound = BoundOf(report.bound);
    status.refused = report.refused;
    status.failed = report.failed;
    std::string root = platform::ToUtf8(folder->Path());
    ForEachFile(root, [&](const std::string& file) {
        std::u16string path = platform::FromUtf8(file);
        std::u16string memberPath = path.substr(folder->Path().size());
        memberPath.erase(0, memberPath.find_first_not_of(u'/'));
        // The kept bytes, by the file's path below the folder; each is scanned once, and
        // its memory goes right after.
        std::vector<uint8_t> content;
        if (auto kept = report.kept.find(file.substr(root.size() + 1));
            kept != report.kept.end()) {
            content = std::move(kept->second);
            report.kept.erase(kept);
        }
        scanMember(ArchiveMember{path, memberPath, depth + 1,
                                 content.empty() ? nullptr : &content});
        ++status.membersScanned;
    });
    return status;
}

}  // namespace Umbrane
