// The small tests that decide, around every scan, whether a file or a detection counts:
// a trusted Authenticode signature, the size limits, and whether a file is of a kind worth
// a cloud hash check (the user's exclusion list is velnor/judging/exclusions.h).
//
// Paths are native. The Windows folders and programs that the service exempts elsewhere
// (the update download and side-by-side folders, the shell, the servicing process, hidden
// Office documents) have no counterpart here: nothing stands in for them, so they match
// nothing, and an empty folder or text never matches anything.
//
// Threading: every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "umbrane/file_type.h"

namespace Umbrane {
struct IUmbrane;
}

namespace Velnor::Judging {

// True when path is folder itself or lies below it, compared case-sensitively on whole
// path components ("/srv/GraniteX" is not under "/srv/Granite"). A trailing separator of
// folder is optional. An empty folder contains nothing.
bool IsUnderFolder(std::u16string_view path, std::u16string_view folder);

// The settings' list of file types to scan ("FileTypesToBeScanned", split at "|"): file
// name extensions, each with or without its leading dot, in any letter case. An empty list,
// or one of empty entries only, asks for every file. Shared, so that a scan takes the list
// in force with one reference and keeps it for as long as it needs.
using FileTypeList = std::shared_ptr<const std::vector<std::u16string>>;

// True when the list asks for every file: then no file's name or content need be read.
bool EveryTypeToScan(const std::vector<std::u16string>& types);

// True when a file is of a type the list asks to scan: the list asks for every file, or the
// file name's extension (the text after its last ".", a name's leading dot not counting)
// is listed, compared without regard to letter case; or the file is a program: its content
// begins with an ELF header or with "#!" (programs and scripts here carry no extension of
// their own). fd is the opened file, read (two or four bytes, with pread) only when the
// extension is not listed; -1 leaves the content unread, so only the name decides.
bool IsTypeToScan(const std::vector<std::u16string>& types, std::u16string_view path, int fd);

// What the engine's verified Authenticode check says of a file: whether its signer chains
// to the configured trust store (image digest and PKCS#7 signature verified), and the
// object identifier of the signer's digest algorithm.
struct SignatureFacts {
    bool signerTrusted = false;
    std::string digestAlgorithm;  // e.g. "2.16.840.1.101.3.4.2.1"
};
// Nothing when the file (open as the descriptor given, which the check reads and never
// opens again) carries no usable signature or cannot be read.
using SignatureCheck = std::function<std::optional<SignatureFacts>(int fd)>;

// The engine's check: its verified-signer verdict (image digest, PKCS#7 signature and the
// chain to the engine's configured trust store) and the signer's digest algorithm. Without
// an engine, the empty check (nothing is trusted).
SignatureCheck EngineSignatureCheck(std::shared_ptr<Umbrane::IUmbrane> engine);

// The digest algorithms a trusted signature may use (SHA-256 forms).
inline constexpr std::string_view kAcceptedDigestAlgorithms[] = {"1.2.840.113549.1.1.11",
                                                                "2.16.840.1.101.3.4.2.1"};

// True when the signature of the regular file open as fd is verified and trusted with a
// SHA-256 digest. With checkExtension the extension of name (the file's name) must be
// exactly ".dll", ".exe" or ".sys". ELF files are never trusted by signature. Without a
// check (empty function) nothing is trusted. The file is read through fd (pread), never
// opened.
bool IsTrustedSignedFile(int fd, std::u16string_view name, bool checkExtension,
                         const SignatureCheck& check);

// Size limits of the cloud hash check: maximum file size in KB (0 or less: none) and the
// cloud hash limit in MB.
struct SizeLimits {
    int64_t maxFileSizeKb = 0;
    int32_t cloudHashLimitMb = 10;
};
// False for size 0, above the maximum file size, or above the cloud hash limit.
bool IsWithinSizeLimit(uint64_t size, const SizeLimits& limits);

// True when the file open as fd, of `size` bytes, may be sent to the cloud hash check: not
// empty, not trusted by signature, within the limits, and of an eligible type by the
// engine's file-type detection (Windows and ELF programs, OLE2 containers, "[aliases]"
// texts, Mach-O, universal binaries and class files, SWF). The file is read through fd
// (pread), never opened. `types`: the table its owner lends.
bool ShouldScanFile(uint64_t size, int fd, const SizeLimits& limits, const SignatureCheck& check,
                    const Umbrane::FileTypeTable& types);

}  // namespace Velnor::Judging
