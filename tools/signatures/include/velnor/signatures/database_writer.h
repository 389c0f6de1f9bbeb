// Writes signature database files in the engine's container format: one .cdb file from
// records, or a whole set (a main file whose metadata names the part count, and the part
// files, each record in the part its key hashes to). The suite's generator and patch
// maker, the bundled default set and the tests build their databases with it.
// Not thread-safe per call; failures are std::runtime_error with a message for the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

// The part count a set of this many records gets unless one is asked for: one part per
// half million records, rounded up to a power of two (at most 256), so that opening a
// large set checks its parts' digests side by side, and a set that grows or shrinks a
// little keeps its count and its records their parts.
uint32_t DefaultPartCount(uint64_t records);

// Writes a set whose records arrive one at a time, in bounded memory: each record goes to
// an unnamed spill file of its part in the output folder, and each part file is then
// built from its own records alone. Finish writes the part files and the main file;
// without it nothing is written and the spill files vanish with the writer.
class DatabaseSetWriter {
  public:
    DatabaseSetWriter(std::filesystem::path folder, std::string stem, DatabaseOptions options,
                      uint32_t part_count);
    ~DatabaseSetWriter();
    DatabaseSetWriter(const DatabaseSetWriter&) = delete;
    DatabaseSetWriter& operator=(const DatabaseSetWriter&) = delete;

    void Add(const Record& record);
    void Finish();
    uint64_t Count() const noexcept { return count_; }

  private:
    struct Spill;
    std::filesystem::path folder_;
    std::string stem_;
    DatabaseOptions options_;
    std::vector<std::unique_ptr<Spill>> spills_;
    uint64_t count_ = 0;
};

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::filesystem::path& path);

}  // namespace Velnor::Signatures
