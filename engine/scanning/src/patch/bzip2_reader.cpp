#include "patch/bzip2_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Umbrane::Patch::detail {
namespace {
constexpr size_t kOutputBlock = 65536;
}

Bzip2Reader::Bzip2Reader(int fd, uint64_t begin, uint64_t end)
    : fd_(fd), next_(begin), end_(end), in_(kInputBlock) {
    ok_ = initialized_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
}

Bzip2Reader::~Bzip2Reader() {
    if (initialized_) BZ2_bzDecompressEnd(&stream_);
}

bool Bzip2Reader::Fill() {
    if (!ok_ || ended_) return false;
    out_.resize(kOutputBlock);
    out_pos_ = 0;
    stream_.next_out = reinterpret_cast<char*>(out_.data());
    stream_.avail_out = static_cast<unsigned>(out_.size());
    while (stream_.avail_out == out_.size()) {
        if (stream_.avail_in == 0 && next_ < end_) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(in_.size(), end_ - next_));
            ssize_t n = ::pread(fd_, in_.data(), want, static_cast<off_t>(next_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            next_ += static_cast<uint64_t>(n);
            stream_.next_in = in_.data();
            stream_.avail_in = static_cast<unsigned>(n);
        }
        bool input_left = stream_.avail_in > 0;
        int status = BZ2_bzDecompress(&stream_);
        if (status == BZ_STREAM_END) {
            ended_ = true;
            break;
        }
        if (status != BZ_OK) {
            ok_ = false;
            break;
        }
        if (!input_left && next_ >= end_ && stream_.avail_out == out_.size()) {
            ok_ = false;  // the data ends inside the stream
            break;
        }
    }
    out_.resize(out_.size() - stream_.avail_out);
    if (out_.empty() && !ended_) ok_ = false;
    return !out_.empty();
}

bool Bzip2Reader::ReadExact(uint8_t* dest, size_t count) {
    while (count > 0) {
        if (out_pos_ == out_.size() && !Fill()) return false;
        size_t n = std::min(count, out_.size() - out_pos_);
        std::memcpy(dest, out_.data() + out_pos_, n);
        out_pos_ += n;
        dest += n;
        count -= n;
    }
    return true;
}

std::optional<uint8_t> Bzip2Reader::ReadByte() {
    uint8_t b;
    if (!ReadExact(&b, 1)) return std::nullopt;
    return b;
}

}  // namespace Umbrane::Patch::detail
