// Database patches: a folder holding "patch.manifest" and one "<name>.diff" per database
// file to change. Applying a patch rebuilds each listed file from its version in a source
// folder into a target folder; the running engine keeps the source files until the caller
// swaps folders. Every input is verified before it is trusted: the manifest and each diff
// carry a CRC-32C of their own bytes, the manifest the size and CRC of each diff, each diff
// the size and CRC of the file it expects and of the file it produces.
//
// A manifest may name only database files ("gms", "gbs", "pes" or "uas", optionally four
// digits, then ".cdb"); any other name refuses the whole manifest. A diff may declare at
// most kMaxPatchedFileSize bytes of output.
//
// Threading: no shared state; patches into different target folders may run at once.
// Failure: every format, checksum, size or I/O problem returns false (or nullopt); a file
// that fails to build is removed again, so a target holds only complete files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Umbrane::Patch {

inline constexpr uint32_t kManifestMagic = 0x004D5056;  // "VPM"
inline constexpr uint32_t kDiffMagic = 0x00464456;      // "VDF"
inline constexpr char16_t kManifestName[] = u"patch.manifest";
inline constexpr char16_t kDiffSuffix[] = u".diff";
// Database offsets are 32-bit, and real sets stay far below this.
inline constexpr uint64_t kMaxPatchedFileSize = uint64_t{1} << 30;

struct ManifestEntry {
    std::u16string name;
    uint32_t crc = 0;   // CRC-32C of the whole diff file
    uint64_t size = 0;  // size of the diff file
};

struct Manifest {
    uint32_t from_version = 0;
    uint32_t to_version = 0;
    std::vector<ManifestEntry> entries;
};

// True for the names a manifest may list: gms|gbs|pes|uas, optionally NNNN, ".cdb".
bool IsDatabaseFileName(std::u16string_view name);

std::optional<Manifest> ReadManifest(const std::u16string& path);
bool ApplyPatch(const std::u16string& source_folder, const std::u16string& patch_folder,
                const std::u16string& target_folder);
bool VerifyDiff(const std::u16string& diff_path, const ManifestEntry& entry);
// Builds new_path from old_path and the diff; new_path appears only when it is complete
// and matches the diff's size and CRC.
bool ApplyDiff(const std::u16string& old_path, const std::u16string& diff_path,
               const std::u16string& new_path);

}  // namespace Umbrane::Patch
