// Shared pieces of the scan pipeline and file-scan task tests: a folder of signature
// sets written from hash lists, and files of given bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Umbrane::Testing {

// The MD5 of bytes as 32 upper-case hex digits.
std::string Md5Hex(std::string_view bytes);

// Writes gms, gbs and pes sets (hash-list lines "<MD5> <size|*> <name>") into folder.
void WriteHashSets(const std::filesystem::path& folder, std::string_view gms,
                   std::string_view gbs = {}, std::string_view pes = {});

void WriteBytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace Umbrane::Testing
