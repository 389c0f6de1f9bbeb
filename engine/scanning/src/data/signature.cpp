#include "umbrane/data/signature.h"

#include "umbrane/data/bytes.h"
#include "umbrane/data/database.h"

namespace Umbrane::Data {
namespace {

constexpr char kUnclassified[] = "UnclassifiedMalware";

std::string Hex(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

std::string SizeText(uint64_t size) { return size ? std::to_string(size) : "*"; }

template <typename Sig, typename Build>
std::vector<std::shared_ptr<const Sig>> TypedFind(const DatabaseSet& set,
                                                  std::span<const uint8_t> key, Build build) {
    std::vector<std::shared_ptr<const Sig>> found;
    std::vector<uint8_t> hash(key.begin(), key.end());
    for (const Blob& record : set.Find(Blob(key))) {
        if (auto sig = build(hash, record.Bytes())) found.push_back(std::move(sig));
    }
    return found;
}

template <typename Sig>
std::shared_ptr<const Sig> BuildHashSignature(const std::vector<uint8_t>& hash,
                                              std::span<const uint8_t> value) {
    std::optional<HashRecord> record = ParseHashRecord(value);
    if (!record) return nullptr;
    return std::make_shared<const Sig>(std::move(record->name), hash, record->size);
}

}  // namespace

std::optional<HashRecord> ParseHashRecord(std::span<const uint8_t> value) {
    ByteCursor cursor(value);
    std::optional<std::string> name = cursor.String();
    if (!name) return std::nullopt;
    std::optional<uint64_t> size = cursor.Leb128(kLeb128Max64);
    if (!size) return std::nullopt;
    if (name->empty()) *name = kUnclassified;
    return HashRecord{std::move(*name), *size};
}

std::vector<uint8_t> EncodeHashRecord(const HashRecord& record) {
    std::vector<uint8_t> value;
    AppendLeb128(value, record.name.size());
    value.insert(value.end(), record.name.begin(), record.name.end());
    AppendLeb128(value, record.size);
    return value;
}

std::vector<uint8_t> HeuristicsBasedMalwareSignature::GetData() const {
    return {Name().begin(), Name().end()};
}

bool HeuristicsBasedMalwareSignature::Equals(const Signature& other) const {
    auto* o = dynamic_cast<const MalwareSignature*>(&other);
    return o && other.Kind() == Kind() && o->Name() == Name();
}

std::vector<uint8_t> HashBasedMalwareSignature::GetData() const {
    std::vector<uint8_t> data;
    data.reserve(1 + hash_.size() + 8);
    data.push_back(static_cast<uint8_t>(Kind()));
    data.insert(data.end(), hash_.begin(), hash_.end());
    for (int shift = 56; shift >= 0; shift -= 8)
        data.push_back(static_cast<uint8_t>(size_ >> shift));
    return data;
}

bool HashBasedMalwareSignature::Equals(const Signature& other) const {
    auto* o = dynamic_cast<const HashBasedMalwareSignature*>(&other);
    return o && other.Kind() == Kind() && o->Name() == Name() && o->hash_ == hash_ &&
           o->size_ == size_;
}

std::string FileHashMalwareSignature::ToString() const {
    return Hex(Hash()) + ":" + SizeText(Size()) + ":" + Name();
}

std::string PESectionHashMalwareSignature::ToString() const {
    return SizeText(Size()) + ":" + Hex(Hash()) + ":" + Name();
}

bool UrlSignature::Equals(const Signature& other) const {
    auto* o = dynamic_cast<const UrlSignature*>(&other);
    return o && o->record_type_ == record_type_ && o->key_ == key_;
}

std::string UrlSignature::ToString() const {
    return "UH:" + Hex(key_) + ":" + std::to_string(record_type_);
}

std::vector<std::shared_ptr<const FileHashMalwareSignature>> DatabaseSet::FindFileHashSignatures(
    std::span<const uint8_t> key) const {
    return TypedFind<FileHashMalwareSignature>(*this, key,
                                               BuildHashSignature<FileHashMalwareSignature>);
}

std::vector<std::shared_ptr<const PESectionHashMalwareSignature>>
DatabaseSet::FindPESectionHashSignatures(std::span<const uint8_t> key) const {
    return TypedFind<PESectionHashMalwareSignature>(
        *this, key, BuildHashSignature<PESectionHashMalwareSignature>);
}

std::vector<std::shared_ptr<const UrlSignature>> DatabaseSet::FindUrlSignatures(
    std::span<const uint8_t> key) const {
    return TypedFind<UrlSignature>(
        *this, key,
        [](const std::vector<uint8_t>& hash,
           std::span<const uint8_t> value) -> std::shared_ptr<const UrlSignature> {
            if (value.empty()) return nullptr;
            return std::make_shared<const UrlSignature>(hash, value[0]);
        });
}

}  // namespace Umbrane::Data
