// Shared pieces of the database and patch tests: a private temporary folder, random
// records, and re-signing a file's digest after a test changed its bytes on purpose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "velnor/signatures/database_writer.h"

namespace Umbrane::Testing {

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& Path() const { return path_; }
    std::u16string Wide(const std::string& name) const;

  private:
    std::filesystem::path path_;
};

// count records with distinct random 16-byte keys and hash-record values.
std::vector<Velnor::Signatures::Record> RandomRecords(size_t count, uint64_t seed);
std::vector<uint8_t> RandomKey(std::mt19937_64& rng, size_t width = 16);

// Recomputes the MD5 digest of a database file's bytes.
void Resign(std::vector<uint8_t>& file);

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at);

}  // namespace Umbrane::Testing
