// The heuristic rules as the scan pipeline calls them: each reads its facts through the
// scan context, which computes the view, the PE image, the entry point and the signature
// once for all of them.
#include "umbrane/heuristics.h"
#include "umbrane/scan_context.h"

namespace Umbrane::Heuristics {

namespace {

ScanResult ToResult(const ScanContext& context, const Finding& finding) {
    return finding ? context.DetectedByName(finding.level, finding.threatName) : context.Clean();
}

}  // namespace

ScanResult CheckEicar(ScanContext& context) {
    const auto& view = context.GetMemoryView();
    return view ? ToResult(context, FindEicar(*view)) : context.Clean();
}

ScanResult CheckMs04028(ScanContext& context) {
    const auto& view = context.GetMemoryView();
    return view ? ToResult(context, FindMs04028(*view)) : context.Clean();
}

ScanResult CheckParite(ScanContext& context) {
    const PeImage& image = context.GetPeImage();
    if (!image.IsValid()) return context.Clean();
    const uint8_t* code = context.GetEntryPointCode();
    return ToResult(context, FindParite(image, code, context.GetBytesAfterEntryPoint()));
}

ScanResult CheckPacked(ScanContext& context, double threshold) {
    return ToResult(context, FindPacked(context.GetPeImage(), threshold,
                                        [&context] { return context.Stopped(); }));
}

ScanResult CheckUnusualPE(ScanContext& context) {
    return ToResult(context, FindUnusualPE(context.GetPeImage()));
}

ScanResult CheckOptionalHeader(ScanContext& context) {
    return ToResult(context, FindOptionalHeaderAnomaly(context.GetPeImage()));
}

bool IsTrustedSigner(ScanContext& context) {
    return IsTrustedSigner(context.GetAuthenticodeSignature());
}

}  // namespace Umbrane::Heuristics
