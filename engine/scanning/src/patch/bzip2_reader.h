// Decompresses one bzip2 stream stored in a byte range of a file. Reads stop at the end
// of the stream; damaged or truncated data makes the reader fail and stay failed.
// One thread at a time.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Umbrane::Patch::detail {

class Bzip2Reader {
  public:
    static constexpr size_t kInputBlock = 5000;

    Bzip2Reader(int fd, uint64_t begin, uint64_t end);
    ~Bzip2Reader();
    Bzip2Reader(const Bzip2Reader&) = delete;
    Bzip2Reader& operator=(const Bzip2Reader&) = delete;

    // Fills exactly count bytes; false when the stream ends early or is damaged.
    bool ReadExact(uint8_t* dest, size_t count);
    std::optional<uint8_t> ReadByte();

  private:
    bool Fill();  // decodes more output into out_; false when nothing more comes

    int fd_;
    uint64_t next_, end_;
    bz_stream stream_{};
    bool initialized_ = false;
    bool ok_ = false;
    bool ended_ = false;
    std::vector<char> in_;
    std::vector<uint8_t> out_;
    size_t out_pos_ = 0;
};

}  // namespace Umbrane::Patch::detail
