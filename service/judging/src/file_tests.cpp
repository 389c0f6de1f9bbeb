#include "velnor/judging/file_tests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "velnor/volumes/path.h"
#include "kestrin/string_util.h"
#include "velnor/engine/engine_signature.h"
#include "velnor/io/stream.h"

namespace Velnor::Judging {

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

bool EveryTypeToScan(const std::vector<std::u16string>& types) {
    return std::all_of(types.begin(), types.end(), [](const std::u16string& type) { return type.empty(); });
}

bool IsTypeToScan(const std::vector<std::u16string>& types, std::u16string_view path, int fd) {
    if (EveryTypeToScan(types)) return true;
    const size_t slash = path.find_last_of(u'/');
    const std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of(u'.');
    if (dot != std::u16string_view::npos && dot > 0) {
        const std::u16string_view extension = name.substr(dot + 1);
        for (std::u16string_view type : types) {
            if (type.starts_with(u'.')) type.remove_prefix(1);
            if (!type.empty() && Kestrin::StringUtil::CompareIgnoreCase(type, extension) == 0) {
                return true;
            }
        }
    }
    if (fd < 0) return false;
    uint8_t head[4] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
    return got == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0;
}

bool IsTrustedSignedFile(int fd, std::u16string_view name, bool checkExtension,
                         const SignatureCheck& check) {
    if (checkExtension) {
        const std::u16string extension = Kestrin::IO::Path::GetExtension(std::u16string(name));
        if (extension != u".dll" && extension != u".exe" && extension != u".sys") return false;
    }
    if (!check) return false;
    // An ELF program carries no Authenticode signature of its own; whatever signature a
    // file appended to it might carry vouches for nothing the loader runs.
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    uint8_t magic[4] = {};
    if (::pread(fd, magic, sizeof magic, 0) == 4 && std::memcmp(magic,
                                                                "\x7f"
                                                                "ELF",
                                                                4) == 0) {
        return false;
    }
    const std::optional<SignatureFacts> facts = check(fd);
    if (!facts || !facts->signerTrusted) return false;
    return std::find(std::begin(kAcceptedDigestAlgorithms), std::end(kAcceptedDigestAlgorithms),
                     facts->digestAlgorithm) != std::end(kAcceptedDigestAlgorithms);
}

SignatureCheck EngineSignatureCheck(std::shared_ptr<Umbrane::IUmbrane> engine) {
    if (!engine) return {};
    return [engine = std::move(engine)](int fd) -> std::optional<SignatureFacts> {
        const std::optional<Velnor::Engine::FileSignature> read =
            Velnor::Engine::ReadFileSignature(*engine, fd);
        if (!read) return std::nullopt;
        return SignatureFacts{read->valid, read->digestAlgorithm};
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

namespace {

// The type of the file open as fd, read at the stream's own offsets (pread, so that the
// descriptor's position stays); 0 when it cannot be read. By the table's rows only: ISO
// media is no type taken here, and its boxes are not walked for nothing.
int32_t TypeOf(const Umbrane::FileTypeTable& types, int fd, uint64_t size) {
    try {
        Velnor::IO::FileStream file(Velnor::IO::FileStream::Borrowed{fd, size});
        return types.DetectByMagic(file).id;
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

bool ShouldScanFile(uint64_t size, int fd, const SizeLimits& limits, const SignatureCheck& check,
                    const Umbrane::FileTypeTable& types) {
    if (size == 0 || IsTrustedSignedFile(fd, {}, false, check) ||
        !IsWithinSizeLimit(size, limits)) {
        return false;
    }
    switch (TypeOf(types, fd, size)) {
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

}  // namespace Velnor::Judging
