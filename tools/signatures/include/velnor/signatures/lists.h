// The plain text lists the suite's signature sets are made from. One entry per line;
// blank lines and lines starting with '#' are skipped.
//   hash lists (gms, gbs, pes):  <MD5, 32 hex digits> <size in bytes, or * for any> <name>
//   URL lists (uas):             <record type 1-7> <lookup expression>
// A URL entry's key is the first key-width bytes of SHA-256 of the expression, taken as
// written (the expression must already be in the form the URL lookup hashes).
// Parsing fails with std::runtime_error naming the line.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "velnor/signatures/database_writer.h"

namespace Velnor::Signatures {

std::vector<Record> ParseHashList(std::string_view text);
std::vector<Record> ParseUrlList(std::string_view text, uint16_t key_width);

std::vector<uint8_t> Sha256(std::string_view text);

}  // namespace Velnor::Signatures
