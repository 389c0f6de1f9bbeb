#include "support/database_fixture.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/text.h"
#include "umbrane/cryptography/hash_algorithm.h"
#include "umbrane/data/bytes.h"
#include "umbrane/data/format.h"
#include "umbrane/data/signature.h"

namespace Umbrane::Testing {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "umbrane-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::u16string TempFolder::Wide(const std::string& name) const {
    return platform::FromUtf8((path_ / name).string());
}

std::vector<uint8_t> RandomKey(std::mt19937_64& rng, size_t width) {
    std::vector<uint8_t> key(width);
    for (size_t i = 0; i < width; i += 8) {
        uint64_t v = rng();
        std::memcpy(key.data() + i, &v, std::min<size_t>(8, width - i));
    }
    return key;
}

std::vector<Velnor::Signatures::Record> RandomRecords(size_t count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Velnor::Signatures::Record> records(count);
    for (size_t i = 0; i < count; ++i) {
        records[i].key = RandomKey(rng);
        records[i].value =
            Data::EncodeHashRecord({"Test.Threat." + std::to_string(rng() % 1000), rng() % 100000});
    }
    return records;
}

void Resign(std::vector<uint8_t>& file) {
    namespace F = Data::Format;
    Cryptography::MD5 md5;
    md5.TransformBlock(file.data(), F::kDigestAt);
    std::vector<uint8_t> digest =
        md5.TransformFinalBlock(file.data() + F::kInfoAt, file.size() - F::kInfoAt);
    std::memcpy(file.data() + F::kDigestAt, digest.data(), digest.size());
}

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    Data::StoreLE(bytes.data() + at, value, 4);
}

uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint32_t>(Data::LoadLE(bytes.data() + at, 4));
}

}  // namespace Umbrane::Testing
