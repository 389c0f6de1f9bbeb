#include "support/scan_fixture.h"

#include <fstream>
#include <stdexcept>

#include "umbrane/cryptography/hash_algorithm.h"
#include "umbrane/data/format.h"
#include "velnor/signatures/database_writer.h"
#include "velnor/signatures/lists.h"

namespace Umbrane::Testing {

std::string Md5Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::vector<uint8_t> digest = Cryptography::MD5().ComputeHash(bytes.data(), bytes.size());
    std::string hex;
    for (uint8_t b : digest) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 15]);
    }
    return hex;
}

void WriteHashSets(const std::filesystem::path& folder, std::string_view gms, std::string_view gbs,
                   std::string_view pes) {
    namespace F = Data::Format;
    using namespace Velnor::Signatures;
    const auto write = [&](const char* stem, uint32_t tag, std::string_view list) {
        DatabaseOptions options;
        options.type_tag = tag;
        WriteDatabaseSet(folder, stem, ParseHashList(list), options, 1);
    };
    write("gms", F::kTagGms, gms);
    write("gbs", F::kTagGbs, gbs);
    write("pes", F::kTagPes, pes);
}

void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace Umbrane::Testing
