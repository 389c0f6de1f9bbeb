// The signature of a program package. A program package carries, beside its files, the file
// "package.sig": a signature (Ed25519, or RSA-PSS with SHA-256) over the package's digest
// list, the text made of one line "<SHA-256 in lower-case hex>  <relative path>\n" per
// regular file of the unpacked package but "package.sig", sorted by path. The list is
// computed from what was unpacked, so any file added, removed or changed breaks the
// signature. docs/update-protocol.md describes the format.
//
// Threads: no shared state. Failure: false or nullopt, never an exception.
#pragma once

#include <optional>
#include <string>

namespace Velnor::Cloud {

inline constexpr char kPackageSignatureName[] = "package.sig";

// The digest list of the unpacked package in folder; nullopt when a file cannot be read or
// an entry is neither a regular file nor a folder.
std::optional<std::string> PackageDigestList(const std::string& folder);

// True only when folder's "package.sig" verifies over its digest list with the PEM public
// key in publicKeyFile (Ed25519 or RSA; RSA signatures are PSS with SHA-256).
bool VerifyPackage(const std::string& folder, const std::string& publicKeyFile);

}  // namespace Velnor::Cloud
