// Makes database patches: a diff that turns one file's bytes into another's, and a patch
// folder (patch.manifest and one .diff per changed database file) that turns one version
// of a signature folder into the next. The engine's patch reader applies them.
// Failures are std::runtime_error with a message for the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace Velnor::Signatures {

// A complete difference file (header, control, difference and extra streams).
std::vector<uint8_t> MakeDiff(const std::vector<uint8_t>& old_bytes,
                              const std::vector<uint8_t>& new_bytes);

// Writes into patch_folder a diff for every database file of to_folder that differs from
// its namesake in from_folder, and the manifest naming them. A database file of
// to_folder without a namesake cannot be patched and is an error. Returns how many files
// the patch changes.
size_t MakePatch(const std::filesystem::path& from_folder, const std::filesystem::path& to_folder,
                 const std::filesystem::path& patch_folder, uint32_t from_version,
                 uint32_t to_version);

}  // namespace Velnor::Signatures
