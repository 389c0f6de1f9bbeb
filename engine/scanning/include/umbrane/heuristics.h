// The engine's built-in rules: the EICAR test file (exact and modified), the MS04-028
// JPEG exploit, the Parite file infector, packed executables and structural anomalies of
// PE headers, plus the trusted-signer test that lets a verified signature vouch for a
// detected file.
//
// Each rule has two forms. The content forms take the facts they read (a view, a parsed
// image, a signature) and give a Finding; they are pure, bounded by the content, never
// throw for content they dislike, and may run on any thread. The scan-context forms are
// what the scan pipeline calls: they read the facts through the context (computed once
// per context) and give a ScanResult.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "umbrane/cryptography/authenticode.h"
#include "umbrane/memory_view.h"
#include "umbrane/pe_image.h"

namespace Umbrane {
class ScanContext;
struct ScanResult;
}  // namespace Umbrane

namespace Umbrane::Heuristics {

inline constexpr int32_t kLevelInfected = 2;
inline constexpr int32_t kLevelSuspicious = 3;
inline constexpr double kPackedThreshold = 6.7;

namespace ThreatNames {
inline constexpr std::string_view kEicar = "Not-A-Virus.DOS.EICAR-Test-File";
inline constexpr std::string_view kEicarModified = "Not-A-Virus.DOS.EICAR-Test-File.Modified";
inline constexpr std::string_view kMs04028 = "Exploit.Win32.MS04-028.gen";
inline constexpr std::string_view kParite = "Virus.Win32.Parite.gen";
inline constexpr std::string_view kPacked = "Suspicious.Win32.Packed.gen";
inline constexpr std::string_view kNoSections = "Suspicious.Win32.UnusualPE.NoSections";
inline constexpr std::string_view kPossiblyInfected = "Suspicious.Win32.UnusualPE.PossiblyInfected";
inline constexpr std::string_view kOverlappedHeaders =
    "Suspicious.Win32.UnusualPE.OverlappedHeaders";
inline constexpr std::string_view kIncorrectReportedHeaderSize =
    "Suspicious.Win32.UnusualPE.IncorrectReportedHeaderSize";
inline constexpr std::string_view kUnusualHeaderSize =
    "Suspicious.Win32.UnusualPE.UnusualHeaderSize";
}  // namespace ThreatNames

// What a rule found: nothing (empty name, level 1), or a threat name with level 2 or 3.
struct Finding {
    std::string_view threatName;
    int32_t level = 1;
    explicit operator bool() const noexcept { return !threatName.empty(); }
};

// The 68-byte EICAR test file.
std::string_view EicarTestFile();

// Content forms.
Finding FindEicar(const detail::MemoryViewImpl& view);
Finding FindMs04028(const detail::MemoryViewImpl& view);
// entryCode/bytesAfterEntryPoint: the code at the entry point's file offset and the bytes
// from there to the end of the content (null/0 when there are none).
Finding FindParite(const PeImage& image, const uint8_t* entryCode, uint64_t bytesAfterEntryPoint);
// The same, with the entry point's code found through the image's section table.
Finding FindParite(const PeImage& image);
Finding FindPacked(const PeImage& image, double threshold = kPackedThreshold,
                   const std::function<bool()>& stopped = {});
Finding FindUnusualPE(const PeImage& image);
Finding FindOptionalHeaderAnomaly(const PeImage& image);
bool IsTrustedSigner(const Cryptography::AuthenticodeSignature& signature);

// JPEG scan from offset s: 1 the exploit's comment segment found (directly or in a
// Photoshop thumbnail, nested at most kMaxJpegNesting deep), 0 nothing, -1 malformed.
inline constexpr int kMaxJpegNesting = 8;
int CheckJpeg(const detail::MemoryViewImpl& view, uint64_t s);

// Shannon entropy of the bytes in bits per byte (0 to 8); 0 for no bytes.
double ComputeEntropy(const uint8_t* bytes, uint64_t length) noexcept;
// The same, counted a block at a time with stopped (may be empty) asked between blocks;
// nullopt when it said stop.
std::optional<double> ComputeEntropy(const uint8_t* bytes, uint64_t length,
                                     const std::function<bool()>& stopped);

// Scan-context forms (the scan pipeline's entry points).
ScanResult CheckEicar(ScanContext& context);
ScanResult CheckMs04028(ScanContext& context);
ScanResult CheckParite(ScanContext& context);
ScanResult CheckPacked(ScanContext& context, double threshold = kPackedThreshold);
ScanResult CheckUnusualPE(ScanContext& context);
ScanResult CheckOptionalHeader(ScanContext& context);
bool IsTrustedSigner(ScanContext& context);

}  // namespace Umbrane::Heuristics
