// Signatures: what a database record or a heuristic rule says about content, attached to
// scan results. Records of gms, gbs and pes hold a threat name and a content size under
// an MD5 key; records of uas hold a URL record type under a SHA-256 prefix key. All
// signatures are immutable after construction and shared between threads freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Umbrane::Data {

enum SignatureKind : int32_t {
    kHeuristicsBased = 1,
    kFileHash = 2,
    kPESectionHash = 3,
    kUrl = 5,
};

class Signature {
  public:
    explicit Signature(int32_t kind) : kind_(kind) {}
    virtual ~Signature() = default;
    int32_t Kind() const { return kind_; }

    virtual std::vector<uint8_t> GetData() const = 0;
    virtual bool Equals(const Signature& other) const = 0;
    virtual std::string ToString() const = 0;

  private:
    int32_t kind_;
};

class MalwareSignature : public Signature {
  public:
    MalwareSignature(int32_t kind, std::string name) : Signature(kind), name_(std::move(name)) {}
    const std::string& Name() const { return name_; }

  private:
    std::string name_;
};

class HeuristicsBasedMalwareSignature : public MalwareSignature {
  public:
    explicit HeuristicsBasedMalwareSignature(std::string name)
        : MalwareSignature(kHeuristicsBased, std::move(name)) {}
    std::vector<uint8_t> GetData() const override;
    bool Equals(const Signature& other) const override;
    std::string ToString() const override { return Name(); }
};

class HashBasedMalwareSignature : public MalwareSignature {
  public:
    // size 0 means content of any size.
    HashBasedMalwareSignature(int32_t kind, std::string name, std::vector<uint8_t> hash,
                              uint64_t size)
        : MalwareSignature(kind, std::move(name)), hash_(std::move(hash)), size_(size) {}
    const std::vector<uint8_t>& Hash() const { return hash_; }
    uint64_t Size() const { return size_; }

    // Kind as one byte, the hash, the size as 8 bytes big-endian.
    std::vector<uint8_t> GetData() const override;
    bool Equals(const Signature& other) const override;

  private:
    std::vector<uint8_t> hash_;
    uint64_t size_;
};

class FileHashMalwareSignature : public HashBasedMalwareSignature {
  public:
    FileHashMalwareSignature(std::string name, std::vector<uint8_t> hash, uint64_t size)
        : HashBasedMalwareSignature(kFileHash, std::move(name), std::move(hash), size) {}
    std::string ToString() const override;  // HASH:size:name
};

class PESectionHashMalwareSignature : public HashBasedMalwareSignature {
  public:
    PESectionHashMalwareSignature(std::string name, std::vector<uint8_t> hash, uint64_t size)
        : HashBasedMalwareSignature(kPESectionHash, std::move(name), std::move(hash), size) {}
    std::string ToString() const override;  // size:HASH:name
};

class UrlSignature : public Signature {
  public:
    UrlSignature(std::vector<uint8_t> key, uint8_t record_type)
        : Signature(kUrl), key_(std::move(key)), record_type_(record_type) {}
    const std::vector<uint8_t>& Key() const { return key_; }
    uint8_t RecordType() const { return record_type_; }

    std::vector<uint8_t> GetData() const override { return key_; }
    bool Equals(const Signature& other) const override;
    std::string ToString() const override;  // UH:KEY:type

  private:
    std::vector<uint8_t> key_;
    uint8_t record_type_;
};

// The value of a gms, gbs or pes record: name and size; nullopt when it does not parse.
// An empty name reads as "UnclassifiedMalware".
struct HashRecord {
    std::string name;
    uint64_t size = 0;
};
std::optional<HashRecord> ParseHashRecord(std::span<const uint8_t> value);
std::vector<uint8_t> EncodeHashRecord(const HashRecord& record);

}  // namespace Umbrane::Data
