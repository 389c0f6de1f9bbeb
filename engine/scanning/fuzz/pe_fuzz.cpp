// The PE parser, the Authenticode check and the PE rules over arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "umbrane/heuristics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Umbrane;
    auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
    auto view = std::make_shared<detail::RawMemoryViewImpl>(bytes->data(), bytes->size());
    const PeImage image(view);
    Heuristics::FindParite(image);
    Heuristics::FindPacked(image);
    Heuristics::FindUnusualPE(image);
    if (image.IsValid()) {
        for (const PeSection& s : image.Sections()) image.RvaToFileOffset(s.VirtualAddress);
        image.ComputeChecksum();
    }
    // Most inputs would stop at the header checksum; correct it so the certificate table
    // and the PKCS#7 decoding are reached too.
    const uint64_t checksum = static_cast<uint64_t>(image.ELfanew()) + 88;
    if (image.IsValid() && checksum + 4 <= bytes->size()) {
        const uint32_t sum = image.ComputeChecksum();
        std::memcpy(bytes->data() + checksum, &sum, 4);
    }
    try {
        const Cryptography::AuthenticodeSignature signature(PeImage(view), nullptr);
        Heuristics::IsTrustedSigner(signature);
    } catch (const std::invalid_argument&) {
        // A signed digest whose length does not fit its algorithm: reported, not a fault.
    }
    return 0;
}
