// File-type detection: what a content is, from a fixed table of magic bytes at fixed
// offsets tried in table order, and failing that from the top-level boxes of ISO
// base-media content ("ftyp" brands). The type id selects the engine's scan pipeline
// branch, and tells the service's file judge which contents may go to the cloud
// (velnor/judging/file_tests.h): one detection, so that the two never disagree. Whoever
// needs it builds the table once and lends it.
//
// The table is built once and read-only afterwards; any number of threads may detect at
// once. Detection never throws for malformed content; errors of a stream pass through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "umbrane/memory_view.h"

namespace Velnor::IO {
class Stream;
}

namespace Umbrane {

struct FileTypeDetection {
    int32_t id = 0;    // 1..36; 0 when nothing matched
    std::string name;  // the matching row's name; empty for 0 and for ISO media (36)
};

class FileTypeTable {
  public:
    static constexpr int32_t kIsoMediaId = 36;

    struct Entry {
        uint64_t offset = 0;
        std::vector<uint8_t> magic;
        std::string name;
        int32_t id = 0;
    };

    FileTypeTable() = default;

    // The engine's table with every row added.
    static FileTypeTable Build();

    // Appends a row. hex is pairs of hexadecimal digits; throws std::invalid_argument for
    // an odd length or a character that is not a hexadecimal digit.
    void Add(uint64_t offset, std::string_view hex, std::string name, int32_t id);

    FileTypeDetection Detect(const detail::MemoryViewImpl& view) const;
    // The table's rows only: reads at most HighestEnd() - LowestOffset() bytes from
    // LowestOffset(); the stream's position is left where the reads end.
    FileTypeDetection DetectByMagic(Velnor::IO::Stream& stream) const;
    // DetectByMagic, then, where no row matched, the ISO media boxes (kIsoMediaId), read
    // box by box.
    FileTypeDetection Detect(Velnor::IO::Stream& stream) const;

    const std::vector<Entry>& Entries() const noexcept { return entries_; }
    uint64_t LowestOffset() const noexcept { return lowestOffset_; }
    uint64_t HighestEnd() const noexcept { return highestEnd_; }

  private:
    const Entry* Match(const uint8_t* data, uint64_t base, uint64_t size) const noexcept;

    std::vector<Entry> entries_;
    uint64_t lowestOffset_ = 0;
    uint64_t highestEnd_ = 0;
};

// Whether the content's top-level boxes hold an "ftyp" box with a known major brand and a
// known compatible brand before any "moov" box, every box header up to there being sound.
bool IsIsoMediaContent(const detail::MemoryViewImpl& view) noexcept;
bool IsIsoMediaContent(Velnor::IO::Stream& stream);

}  // namespace Umbrane
