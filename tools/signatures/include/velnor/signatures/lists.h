// The plain text lists the suite's signature sets are made from. One entry per line;
// blank lines and lines starting with '#' are skipped.
//   hash lists (gms, gbs, pes):  <MD5, 32 hex digits> <size in bytes, or * for any> <name>
//   URL lists (uas):             <record type 1-7> <lookup expression>
// A URL entry's key is the first key-width bytes of SHA-256 of the expression, taken as
// written (the expression must already be in the form the URL lookup hashes).
// Parsing fails with std::runtime_error naming the line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velnor/signatures/database_writer.h"

namespace Velnor::Signatures {

std::vector<Record> ParseHashList(std::string_view text);
std::vector<Record> ParseUrlList(std::string_view text, uint16_t key_width);

// The same for a list file read a line at a time: each entry's record is handed to the
// sink (the reference is valid for the call only), so a list of any length takes no more
// memory than one line. Errors name the file and the line.
using RecordSink = std::function<void(const Record&)>;
void ReadHashListFile(const std::string& path, const RecordSink& sink);
void ReadUrlListFile(const std::string& path, uint16_t key_width, const RecordSink& sink);
// The entries of a list file: its lines that are neither blank nor comments.
uint64_t CountListEntries(const std::string& path);

std::vector<uint8_t> Sha256(std::string_view text);

}  // namespace Velnor::Signatures
