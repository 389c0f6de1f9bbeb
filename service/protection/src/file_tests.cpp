#include "velnor/protection/file_tests.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "file_open.h"
#include "kestrin/io/path.h"
#include "platform/text.h"
#include "velnor/protection/file_type.h"
#include "velnor/service/engine_signature.h"

namespace Velnor::Protection {

bool IsUnderFolder(std::u16string_view path, std::u16string_view folder) {
    while (folder.size() > 1 && (folder.back() == u'/' || folder.back() == u'\\')) {
        folder.remove_suffix(1);
    }
    if (folder.empty() || path.size() < folder.size()) return false;
    if (path.compare(0, folder.size(), folder) != 0) return false;
    if (path.size() == folder.size()) return true;
    const char16_t next = path[folder.size()];
    // The root folder "/" is followed by the next name directly.
    return next == u'/' || next == u'\\' || folder == u"/";
}

void ExclusionList::Replace(std::vector<ExclusionRow> rows) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    rows_ = std::move(rows);
}

bool ExclusionList::IsExcluded(std::u16string_view path, std::u16string_view md5,
                               int64_t size) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const ExclusionRow& row : rows_) {
        if (!path.empty() && !row.fileName.empty()) {
            const char16_t last = row.fileName.back();
            if (last == u'/' || last == u'\\') {
                // The row ends with its separator, so a match ends on a component boundary.
                if (path.substr(0, row.fileName.size()) == row.fileName) return true;
            } else if (path == row.fileName) {
                return true;
            }
        }
        if (!md5.empty() && size > 0 && !row.md5.empty() && row.md5 == md5 && row.size == size) {
            return true;
        }
    }
    return false;
}

bool IsTrustedSignedFile(const std::u16string& path, bool checkExtension,
                         const SignatureCheck& check) {
    if (checkExtension) {
        const std::u16string extension = Kestrin::IO::Path::GetExtension(path);
        if (extension != u".dll" && extension != u".exe" && extension != u".sys") return false;
    }
    if (!check) return false;
    // An ELF program carries no Authenticode signature of its own; whatever signature a
    // file appended to it might carry vouches for nothing the loader runs.
    OpenedFile file = OpenForInspection(platform::ToUtf8(path), false);
    if (!file.readable) return false;
    uint8_t magic[4] = {};
    if (::pread(file.readable.Get(), magic, sizeof magic, 0) == 4 &&
        std::memcmp(magic, "\x7f" "ELF", 4) == 0) {
        return false;
    }
    const std::optional<SignatureFacts> facts = check(path);
    if (!facts || !facts->signerTrusted) return false;
    return std::find(std::begin(kAcceptedDigestAlgorithms), std::end(kAcceptedDigestAlgorithms),
                     facts->digestAlgorithm) != std::end(kAcceptedDigestAlgorithms);
}

SignatureCheck EngineSignatureCheck(std::shared_ptr<Umbrane::IUmbrane> engine) {
    if (!engine) return {};
    return [engine = std::move(engine)](const std::u16string& path) -> std::optional<SignatureFacts> {
        const std::optional<Umbrane::Interop::FileSignature> read =
            Umbrane::Interop::ReadFileSignature(*engine, path);
        if (!read) return std::nullopt;
        return SignatureFacts{read->digestMatches && read->signerTrusted, read->digestAlgorithm};
    };
}

bool IsWithinSizeLimit(uint64_t size, const SizeLimits& limits) {
    if (size == 0) return false;
    const uint64_t kb = size / 1024;
    if (limits.maxFileSizeKb > 0 && kb > static_cast<uint64_t>(limits.maxFileSizeKb)) {
        return false;
    }
    return static_cast<double>(kb) / 1024.0 <= static_cast<double>(limits.cloudHashLimitMb);
}

bool ShouldScanFile(uint64_t size, const std::u16string& path, const SizeLimits& limits,
                    const SignatureCheck& check) {
    if (size == 0 || IsTrustedSignedFile(path, false, check) || !IsWithinSizeLimit(size, limits)) {
        return false;
    }
    switch (FileTypeTable::Standard().MatchFile(platform::ToUtf8(path)).typeId) {
        case 9:   // MS-EXE/DLL
        case 17:  // ELF
        case 19:  // OLE2 container
        case 22:  // mirc ini
        case 23:  // Mach-O
        case 24:  // universal binary / Java bytecode
        case 31:  // SWF
            return true;
        default:
            return false;
    }
}

}  // namespace Velnor::Protection
