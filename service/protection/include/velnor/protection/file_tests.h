// The small tests that decide, around every scan, whether a file or a detection counts:
// the user's exclusion list, a trusted Authenticode signature, the size limits, and
// whether a file is of a kind worth a cloud hash check.
//
// Paths are native. The Windows folders and programs that the service exempts elsewhere
// (the update download and side-by-side folders, the shell, the servicing process, hidden
// Office documents) have no counterpart here: nothing stands in for them, so they match
// nothing, and an empty folder or text never matches anything.
//
// Threading: every function may run on any thread at once; ExclusionList takes its lock
// shared for a test and exclusively to replace its rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Umbrane {
struct IUmbrane;
}

namespace Velnor::Protection {

// True when path is folder itself or lies below it, compared case-sensitively on whole
// path components ("/srv/GraniteX" is not under "/srv/Granite"). A trailing separator of
// folder is optional. An empty folder contains nothing.
bool IsUnderFolder(std::u16string_view path, std::u16string_view folder);

// One row of the user's exclusion list (the white list).
struct ExclusionRow {
    std::u16string fileName;  // a file path, or a folder path when it ends with "/"
    int64_t size = 0;         // bytes, for content rows
    std::u16string md5;       // MD5 text, for content rows
};

class ExclusionList {
  public:
    // Replaces the rows (the service loads them at start and after every change).
    void Replace(std::vector<ExclusionRow> rows);

    // Path test (md5 empty, size 0): a folder row excludes the paths below it, a file row
    // exactly its path. Content test (empty path): a row whose MD5 text equals md5 (same
    // case) and whose size equals size excludes it; size 0 never matches. Rows with an
    // empty name or MD5 match nothing of their kind.
    bool IsExcluded(std::u16string_view path, std::u16string_view md5, int64_t size) const;

  private:
    mutable std::shared_mutex mutex_;
    std::vector<ExclusionRow> rows_;
};

// What the engine's verified Authenticode check says of a file: whether its signer chains
// to the configured trust store (image digest and PKCS#7 signature verified), and the
// object identifier of the signer's digest algorithm.
struct SignatureFacts {
    bool signerTrusted = false;
    std::string digestAlgorithm;  // e.g. "2.16.840.1.101.3.4.2.1"
};
// Nothing when the file carries no usable signature or cannot be read.
using SignatureCheck = std::function<std::optional<SignatureFacts>(const std::u16string& path)>;

// The engine's check: its verified-signer verdict (image digest, PKCS#7 signature and the
// chain to the engine's configured trust store) and the signer's digest algorithm. Without
// an engine, the empty check (nothing is trusted).
SignatureCheck EngineSignatureCheck(std::shared_ptr<Umbrane::IUmbrane> engine);

// The digest algorithms a trusted signature may use (SHA-256 forms).
inline constexpr std::string_view kAcceptedDigestAlgorithms[] = {"1.2.840.113549.1.1.11",
                                                                "2.16.840.1.101.3.4.2.1"};

// True when the file's signature is verified and trusted with a SHA-256 digest. With
// checkExtension the extension must be exactly ".dll", ".exe" or ".sys". ELF files are
// never trusted by signature. Without a check (empty function) nothing is trusted.
bool IsTrustedSignedFile(const std::u16string& path, bool checkExtension,
                         const SignatureCheck& check);

// Size limits of the cloud hash check: maximum file size in KB (0 or less: none) and the
// cloud hash limit in MB.
struct SizeLimits {
    int64_t maxFileSizeKb = 0;
    int32_t cloudHashLimitMb = 10;
};
// False for size 0, above the maximum file size, or above the cloud hash limit.
bool IsWithinSizeLimit(uint64_t size, const SizeLimits& limits);

// True when the file may be sent to the cloud hash check: not empty, not trusted by
// signature, within the limits, and of an eligible type (Windows and ELF programs, OLE2
// containers, "[aliases]" texts, Mach-O, universal binaries and class files, SWF).
bool ShouldScanFile(uint64_t size, const std::u16string& path, const SizeLimits& limits,
                    const SignatureCheck& check);

}  // namespace Velnor::Protection
