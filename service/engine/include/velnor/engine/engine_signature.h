// The engine's Authenticode verdict on one file, read from the engine's signature objects
// into plain values: what request 78 answers with and what the trusted-signer test of the
// scans decides by.
//
// Threads: any thread; the engine object's signature query may run on many at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "umbrane/scanning.h"

namespace Velnor::Engine {

struct FileSignature {
    // The signed digest equals the file's, the PKCS#7 signature verifies and its signer
    // chains to the engine's trust store.
    bool valid = false;
    std::string digestAlgorithm;  // dotted object identifier of the signer's digest
    // The simple names of the issuer and the subject of the last certificate the signature
    // carries, and its serial number; empty when it carries none.
    std::u16string issuedBy, issuedTo;
    std::vector<uint8_t> serialNumber;
};

// The signature of the file open as fd, which the engine reads through the descriptor and
// never opens again; nothing when the engine finds none (the file is unreadable or empty,
// no PE image, or carries no usable signature) or cannot take a descriptor.
std::optional<FileSignature> ReadFileSignature(Umbrane::IUmbrane& engine, int fd);

}  // namespace Velnor::Engine
