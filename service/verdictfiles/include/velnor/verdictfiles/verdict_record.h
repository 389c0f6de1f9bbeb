// The verdict caches' records (docs/verdict-cache-files.md), declared once: every record
// starts with the same head, the one-byte code of its verdict and the 4-byte stamp of its
// last change, and a cache's record lists its own fields after it (RecordField). The hash
// cache's record is the head alone (5 bytes); the domain cache's (17) and the scan cache's
// (41) add theirs. Encoding, decoding and the bytes a store writes are derived from that
// list. The table restamps a record whenever one of its fields changes (cache_table.h).
//
// Pure; safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>

#include "velnor/verdictfiles/table_file.h"

namespace Velnor::VerdictFiles {

// The verdict a record holds.
enum class CachedVerdictCode : uint8_t {
    None = 0,              // no record
    ScannedNoVerdict = 1,  // scanned without a verdict (never stored)
    BeingScanned = 2,      // a scan has started (memory only)
    Clean = 3,
    Infected = 4,
    AwaitingCloud = 5,     // waiting for a cloud answer
    Trusted = 6,
};

// Where the head's fields lie in every record.
inline constexpr size_t kCodeOffset = 0;
inline constexpr size_t kStampOffset = 1;

// The record stamp: minus the whole seconds since 1970-01-01 UTC at fileTime.
int32_t StampOf(int64_t fileTime);

struct VerdictRecordHead {
    CachedVerdictCode code = CachedVerdictCode::None;
    int32_t stamp = 0;  // minus the seconds since 1970 of the record's last change

    static constexpr size_t kHeadSize = 5;
    // The head of a record (its first kHeadSize bytes; a shorter span reads as no record).
    static VerdictRecordHead Decode(std::span<const uint8_t> record);
    // Writes the head into the first kHeadSize bytes of a record.
    void EncodeInto(std::span<uint8_t> record) const;
    // Writes the stamp alone, as the table does when it restamps a changed record.
    static void PutStamp(std::span<uint8_t> record, int32_t stamp);
};

// A field after the head: the bytes it owns, from `offset` on (its value little-endian in
// the first of them, as many as the value has; the rest zero), and the member that holds it.
template <class Record, class Value>
struct RecordField {
    size_t offset;
    size_t size;
    Value Record::*member;
};

// A record of `Size` bytes: the head, then the fields of `Record::kFields` (a tuple of
// RecordField).
template <class Record, size_t Size>
struct VerdictRecord : VerdictRecordHead {
    static constexpr size_t kSize = Size;
    using Bytes = std::array<uint8_t, Size>;

    Bytes Encode() const {
        static_assert(FieldsFit(), "every field lies after the head, inside its record");
        Bytes bytes{};
        EncodeInto(bytes);
        const Record& record = static_cast<const Record&>(*this);
        std::apply([&](const auto&... field) { (Put(bytes, field, record.*field.member), ...); }, Record::kFields);
        return bytes;
    }

    static Record Decode(const Bytes& bytes) {
        Record record{};
        static_cast<VerdictRecordHead&>(record) = VerdictRecordHead::Decode(bytes);
        std::apply([&](const auto&... field) { (Get(bytes, field, record.*field.member), ...); }, Record::kFields);
        return record;
    }

    // The byte ranges (offset, size) a store writes, field by field so that storing what is
    // there already changes nothing: the code and every field; the stamp is the table's.
    static constexpr auto StoredRanges() {
        return std::apply(
            [](const auto&... field) {
                return std::array<std::pair<size_t, size_t>, 1 + sizeof...(field)>{
                    {{kCodeOffset, 1}, {field.offset, field.size}...}};
            },
            Record::kFields);
    }

  private:
    static constexpr bool FieldsFit() {
        return std::apply(
            [](const auto&... field) {
                return ((field.offset >= kHeadSize && field.offset + field.size <= Size) && ...);
            },
            Record::kFields);
    }
    template <class Field, class Value>
    static void Put(Bytes& bytes, const Field& field, Value value) {
        TableFile::PutLittleEndian(&bytes[field.offset], static_cast<uint64_t>(value),
                                   std::min(field.size, sizeof(Value)));
    }
    template <class Field, class Value>
    static void Get(const Bytes& bytes, const Field& field, Value& value) {
        value = static_cast<Value>(TableFile::GetLittleEndian(&bytes[field.offset], std::min(field.size, sizeof(Value))));
    }
};

}  // namespace Velnor::VerdictFiles
