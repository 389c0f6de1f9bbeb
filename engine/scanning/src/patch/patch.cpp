#include "umbrane/patch/patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "detail/file_io.h"
#include "patch/bzip2_reader.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "umbrane/cryptography/crc32c.h"
#include "umbrane/data/bytes.h"

namespace Umbrane::Patch {
namespace {

using Cryptography::Crc32CUpdate;
using Data::ByteCursor;
using Data::LoadLE;

constexpr size_t kBlock = 65536;
// A manifest lists a few dozen files; anything near this size is not a manifest.
constexpr uint64_t kMaxManifestSize = 1 << 20;
// Control triples that produce no bytes; a real diff needs at most a handful, and
// without a bound a small compressed stream could keep the loop busy for hours.
constexpr uint64_t kMaxIdleTriples = 1024;

platform::UniqueFd OpenRead(const std::u16string& path) {
    return platform::UniqueFd(::open(platform::ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC));
}

std::optional<uint64_t> FileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool ReadAt(int fd, uint64_t offset, uint8_t* dest, size_t count) {
    return Umbrane::detail::ReadFully(fd, offset, dest, count);
}

bool WriteAll(int fd, const uint8_t* data, size_t count) {
    while (count > 0) {
        ssize_t n = ::write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// CRC-32C of [offset, end of file).
std::optional<uint32_t> CrcFrom(int fd, uint64_t offset, uint64_t size) {
    std::vector<uint8_t> block(kBlock);
    uint32_t crc = 0;
    for (uint64_t at = offset; at < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - at));
        if (!ReadAt(fd, at, block.data(), n)) return std::nullopt;
        crc = Crc32CUpdate(block.data(), n, crc);
        at += n;
    }
    return crc;
}

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
    if (folder.empty() || folder.back() == u'/') return folder + name;
    return folder + u'/' + name;
}

int64_t SignDecode(uint64_t v) {
    int64_t magnitude = static_cast<int64_t>(v >> 1);
    return (v & 1) ? -magnitude : magnitude;
}

struct DiffHeader {
    uint64_t old_size = 0;
    uint32_t old_crc = 0;
    uint64_t new_size = 0;
    uint32_t new_crc = 0;
    uint64_t control_length = 0, diff_length = 0, extra_length = 0;
    uint64_t streams_at = 0;  // H
};

std::optional<DiffHeader> ReadDiffHeader(int fd, uint64_t size) {
    uint8_t head[8 + 10 + 4 + 10 + 4 + 30];
    size_t have = static_cast<size_t>(std::min<uint64_t>(sizeof head, size));
    if (have < 8 || !ReadAt(fd, 0, head, have)) return std::nullopt;
    if (LoadLE(head, 4) != kDiffMagic) return std::nullopt;
    std::optional<uint32_t> crc = CrcFrom(fd, 8, size);
    if (!crc || *crc != LoadLE(head + 4, 4)) return std::nullopt;

    ByteCursor cursor(std::span<const uint8_t>(head, have));
    cursor.Skip(8);
    DiffHeader h;
    auto old_size = cursor.Leb128(Data::kLeb128Max64);
    auto old_crc = cursor.Fixed(4);
    auto new_size = cursor.Leb128(Data::kLeb128Max64);
    auto new_crc = cursor.Fixed(4);
    auto control = cursor.Leb128(Data::kLeb128Max64);
    auto diff = cursor.Leb128(Data::kLeb128Max64);
    auto extra = cursor.Leb128(Data::kLeb128Max64);
    if (!old_size || !old_crc || !new_size || !new_crc || !control || !diff || !extra)
        return std::nullopt;
    h = {*old_size, static_cast<uint32_t>(*old_crc),
         *new_size, static_cast<uint32_t>(*new_crc),
         *control,  *diff,
         *extra,    cursor.Position()};
    if (h.new_size > kMaxPatchedFileSize) return std::nullopt;
    if (h.control_length > size - h.streams_at ||
        h.diff_length > size - h.streams_at - h.control_length)
        return std::nullopt;
    return h;
}

// Runs the control triples, writing the new file to out; true when exactly new_size
// bytes were produced. The caller checks the CRC.
bool Rebuild(int old_fd, uint64_t old_size, int diff_fd, uint64_t diff_size, const DiffHeader& h,
             int out_fd, uint32_t& out_crc) {
    uint64_t diff_at = h.streams_at + h.control_length;
    uint64_t extra_at = diff_at + h.diff_length;
    detail::Bzip2Reader control(diff_fd, h.streams_at, diff_at);
    detail::Bzip2Reader difference(diff_fd, diff_at, extra_at);
    detail::Bzip2Reader extra(diff_fd, extra_at, diff_size);
    auto control_byte = [&] { return control.ReadByte(); };

    std::vector<uint8_t> old_bytes(kBlock), bytes(kBlock);
    uint64_t new_pos = 0, idle = 0;
    int64_t old_pos = 0;
    uint32_t crc = 0;
    while (new_pos < h.new_size) {
        std::optional<uint64_t> v[3];
        for (auto& value : v)
            if (!(value = Data::DecodeLeb128(control_byte, Data::kLeb128Max64))) return false;
        int64_t x = SignDecode(*v[0]), y = SignDecode(*v[1]), z = SignDecode(*v[2]);
        if (x < 0 || y < 0) return false;
        if (x == 0 && y == 0 && ++idle > kMaxIdleTriples) return false;
        if (static_cast<uint64_t>(x) > h.new_size - new_pos) return false;

        if (x > 0 && (old_pos < 0 || static_cast<uint64_t>(old_pos) > old_size)) return false;
        while (x > 0) {
            size_t n = static_cast<size_t>(std::min<int64_t>(x, kBlock));
            if (!difference.ReadExact(bytes.data(), n)) return false;
            uint64_t inside = std::min<uint64_t>(n, old_size - static_cast<uint64_t>(old_pos));
            if (inside && !ReadAt(old_fd, static_cast<uint64_t>(old_pos), old_bytes.data(), inside))
                return false;
            for (size_t i = 0; i < inside; ++i)
                bytes[i] = static_cast<uint8_t>(bytes[i] + old_bytes[i]);
            if (!WriteAll(out_fd, bytes.data(), n)) return false;
            crc = Crc32CUpdate(bytes.data(), n, crc);
            new_pos += n;
            old_pos += static_cast<int64_t>(n);
            x -= static_cast<int64_t>(n);
        }

        if (static_cast<uint64_t>(y) > h.new_size - new_pos) return false;
        while (y > 0) {
            size_t n = static_cast<size_t>(std::min<int64_t>(y, kBlock));
            if (!extra.ReadExact(bytes.data(), n) || !WriteAll(out_fd, bytes.data(), n))
                return false;
            crc = Crc32CUpdate(bytes.data(), n, crc);
            new_pos += n;
            y -= n;
        }
        if (__builtin_add_overflow(old_pos, z, &old_pos)) return false;
    }
    out_crc = crc;
    return true;
}

}  // namespace

bool IsDatabaseFileName(std::u16string_view name) {
    if (name.size() != 7 && name.size() != 11) return false;
    std::u16string_view stem = name.substr(0, 3);
    if (stem != u"gms" && stem != u"gbs" && stem != u"pes" && stem != u"uas") return false;
    for (size_t i = 3; i + 4 < name.size(); ++i)
        if (name[i] < u'0' || name[i] > u'9') return false;
    return name.substr(name.size() - 4) == u".cdb";
}

std::optional<Manifest> ReadManifest(const std::u16string& path) {
    platform::UniqueFd fd = OpenRead(path);
    if (!fd) return std::nullopt;
    std::optional<uint64_t> size = FileSize(fd.Get());
    if (!size || *size < 20 || *size > kMaxManifestSize) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(*size));
    if (!ReadAt(fd.Get(), 0, bytes.data(), bytes.size())) return std::nullopt;
    if (LoadLE(bytes.data(), 4) != kManifestMagic ||
        Crc32CUpdate(bytes.data() + 8, bytes.size() - 8, 0) != LoadLE(bytes.data() + 4, 4))
        return std::nullopt;

    Manifest manifest;
    manifest.from_version = static_cast<uint32_t>(LoadLE(bytes.data() + 8, 4));
    manifest.to_version = static_cast<uint32_t>(LoadLE(bytes.data() + 12, 4));
    uint32_t count = static_cast<uint32_t>(LoadLE(bytes.data() + 16, 4));
    ByteCursor cursor(std::span<const uint8_t>(bytes).subspan(20));
    for (uint32_t i = 0; i < count; ++i) {
        auto crc = cursor.Fixed(4);
        auto diff_size = cursor.Leb128(Data::kLeb128Max64);
        auto name = cursor.String();
        if (!crc || !diff_size || !name) return std::nullopt;
        ManifestEntry entry{platform::FromUtf8(*name), static_cast<uint32_t>(*crc), *diff_size};
        // Names become paths in three folders: only database file names may pass, so no
        // entry can reach outside them or replace anything but a database file.
        if (!IsDatabaseFileName(entry.name)) return std::nullopt;
        manifest.entries.push_back(std::move(entry));
    }
    return manifest;
}

bool VerifyDiff(const std::u16string& diff_path, const ManifestEntry& entry) {
    platform::UniqueFd fd = OpenRead(diff_path);
    if (!fd) return false;
    std::optional<uint64_t> size = FileSize(fd.Get());
    if (!size || *size != entry.size) return false;
    std::optional<uint32_t> crc = CrcFrom(fd.Get(), 0, *size);
    return crc && *crc == entry.crc;
}

bool ApplyDiff(const std::u16string& old_path, const std::u16string& diff_path,
               const std::u16string& new_path) {
    platform::UniqueFd old_fd = OpenRead(old_path), diff_fd = OpenRead(diff_path);
    if (!old_fd || !diff_fd) return false;
    std::optional<uint64_t> old_size = FileSize(old_fd.Get()), diff_size = FileSize(diff_fd.Get());
    if (!old_size || !diff_size) return false;
    std::optional<DiffHeader> h = ReadDiffHeader(diff_fd.Get(), *diff_size);
    if (!h || h->old_size != *old_size) return false;
    std::optional<uint32_t> old_crc = CrcFrom(old_fd.Get(), 0, *old_size);
    if (!old_crc || *old_crc != h->old_crc) return false;

    // Built beside its final name and renamed when complete, so a failure never leaves a
    // partial database where a complete one is expected (and a target that is the source
    // itself is not truncated while it is read).
    std::string final_name = platform::ToUtf8(new_path);
    std::string partial_name = final_name + ".partial";
    platform::UniqueFd out(
        ::open(partial_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return false;
    uint32_t new_crc = 0;
    bool built =
        Rebuild(old_fd.Get(), *old_size, diff_fd.Get(), *diff_size, *h, out.Get(), new_crc) &&
        new_crc == h->new_crc && ::fsync(out.Get()) == 0;
    out.Reset();
    if (!built || ::rename(partial_name.c_str(), final_name.c_str()) != 0) {
        ::unlink(partial_name.c_str());
        return false;
    }
    return true;
}

bool ApplyPatch(const std::u16string& source_folder, const std::u16string& patch_folder,
                const std::u16string& target_folder) {
    std::optional<Manifest> manifest = ReadManifest(Join(patch_folder, kManifestName));
    if (!manifest) return false;
    // Every diff is checked before the first file is written, so a damaged or missing
    // diff leaves the target folder as it was.
    for (const ManifestEntry& entry : manifest->entries)
        if (!VerifyDiff(Join(patch_folder, entry.name + kDiffSuffix), entry)) return false;
    for (const ManifestEntry& entry : manifest->entries) {
        if (!ApplyDiff(Join(source_folder, entry.name),
                       Join(patch_folder, entry.name + kDiffSuffix),
                       Join(target_folder, entry.name)))
            return false;
    }
    return true;
}

}  // namespace Umbrane::Patch
