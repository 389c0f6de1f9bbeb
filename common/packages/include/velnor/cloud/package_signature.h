// The signature of an update package. Every package (the program, a complete database, one
// database version, a database patch) carries, in its version folder, the file "package.sig":
// a signature (Ed25519, or RSA-PSS with SHA-256) over the package's signed list, the text
//
//   velnor-package 1\n
//   kind <program|database>\n
//   version <decimal version>\n
//   <SHA-256 in lower-case hex>  <relative path>\n      one line per regular file of the
//                                                        unpacked folder but "package.sig",
//                                                        sorted by path (bytewise)
//
// The verifier builds the list itself from what was unpacked and from the kind and version
// it was offered, so a file added, removed or changed, or a package served under another
// kind or version, breaks the signature. docs/update-protocol.md describes the format and
// the signing command.
//
// Threads: no shared state. Failure: false or nullopt, never an exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Velnor::Cloud {

inline constexpr char kPackageSignatureName[] = "package.sig";

enum class PackageKind { Program, Database };

// "program" or "database"; nullopt for any other text.
std::optional<PackageKind> ParsePackageKind(std::string_view text);

// The signed list of the unpacked package in folder, for kind and version; nullopt when a
// file cannot be read, an entry is neither a regular file nor a folder, or a path holds a
// control character (a line break would let one name stand for several lines).
std::optional<std::string> PackageSignedList(const std::string& folder, PackageKind kind,
                                             int64_t version);

// True only when folder's "package.sig" verifies over the signed list for kind and version
// with the PEM public key in publicKeyFile (Ed25519 or RSA; RSA signatures are PSS with
// SHA-256).
bool VerifyPackage(const std::string& folder, PackageKind kind, int64_t version,
                   const std::string& publicKeyFile);

// Writes folder's "package.sig" for kind and version with the PEM private key in
// privateKeyFile (Ed25519, or RSA signing with PSS and SHA-256). An empty text on success,
// otherwise what went wrong.
std::string SignPackage(const std::string& folder, PackageKind kind, int64_t version,
                        const std::string& privateKeyFile);

}  // namespace Velnor::Cloud
