// Writes signature database files in the engine's container format: one .cdb file from
// records, or a whole set (a main file whose metadata names the part count, and the part
// files, each record in the part its key hashes to). The suite's generator and patch
// maker, the bundled default set and the tests build their databases with it.
// Not thread-safe per call; failures are std::runtime_error with a message for the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Velnor::Signatures {

struct Record {
    std::vector<uint8_t> key;    // exactly the key width
    std::vector<uint8_t> value;  // the record's value bytes
};

enum class PageMethod : uint8_t { kStored = 0, kLzma = 2 };

struct DatabaseOptions {
    uint32_t type_tag = 0;
    uint32_t version = 1;
    uint32_t creation_time = 0;
    uint32_t update_time = 0;
    uint16_t key_width = 16;
    uint16_t page_size = 4096;
    PageMethod method = PageMethod::kStored;
};

// The bytes of one .cdb file holding records (in any order; keys may repeat) and the
// given decoded metadata (none when empty). part_count is the number of parts of the set
// the file belongs to, which the bucket count is chosen to suit.
std::vector<uint8_t> BuildDatabaseFile(const std::vector<Record>& records,
                                       const DatabaseOptions& options,
                                       const std::vector<uint8_t>& metadata = {},
                                       uint32_t part_count = 1);
std::vector<uint8_t> BuildDatabaseFile(const std::vector<const Record*>& records,
                                       const DatabaseOptions& options,
                                       const std::vector<uint8_t>& metadata = {},
                                       uint32_t part_count = 1);

// Writes <folder>/<stem>.cdb and <stem>0000.cdb ... with part_count parts.
void WriteDatabaseSet(const std::filesystem::path& folder, const std::string& stem,
                      const std::vector<Record>& records, const DatabaseOptions& options,
                      uint32_t part_count);

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::filesystem::path& path);

}  // namespace Velnor::Signatures
