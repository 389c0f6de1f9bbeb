// Makes database patches: a diff that turns one file's bytes into another's, and a patch
// folder (patch.manifest and one .diff per changed database file) that turns one version
// of a signature folder into the next. The engine's patch reader applies them.
// Failures are std::runtime_error with a message for the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace Velnor::Signatures {

// The parts of a difference file before compression: the control stream is triples of
// sign-encoded varints (AppendControlValue); each stream is bzip2-compressed on assembly.
struct DiffParts {
    uint64_t old_size = 0;
    uint32_t old_crc = 0;
    uint64_t new_size = 0;
    uint32_t new_crc = 0;
    std::vector<uint8_t> control, difference, extra;
};
std::vector<uint8_t> AssembleDiff(const DiffParts& parts);
void AppendControlValue(std::vector<uint8_t>& control, int64_t value);
std::vector<uint8_t> Bzip2Compress(const std::vector<uint8_t>& data);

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
