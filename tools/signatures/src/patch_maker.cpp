// Diffs in the control/difference/extra scheme: the new file is cut into regions that
// match somewhere in the old file (written as bytewise differences, mostly zeros, which
// compress to nearly nothing) and literal regions (written to the extra stream). Matches
// are found through a table of 16-byte windows of the old file and extended in both
// directions; a match is carried on across short runs of changed bytes, as happens where
// a record moves and only its references change.
#include "velnor/signatures/patch_maker.h"

#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "umbrane/cryptography/crc32c.h"
#include "umbrane/data/bytes.h"
#include "umbrane/patch/patch.h"
#include "velnor/signatures/database_writer.h"

namespace Velnor::Signatures {
namespace {

using Umbrane::Data::AppendLE;

uint32_t Crc32C(const std::vector<uint8_t>& bytes) {
    return Umbrane::Cryptography::Crc32CUpdate(bytes.data(), bytes.size(), 0);
}
uint32_t Crc32C(const uint8_t* data, size_t size) {
    return Umbrane::Cryptography::Crc32CUpdate(data, size, 0);
}
using Umbrane::Data::AppendLeb128;

constexpr size_t kWindow = 16;
constexpr size_t kMaxTableEntries = size_t{1} << 24;

uint64_t WindowHash(const uint8_t* p) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    return (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ (b >> 29);
}

struct Match {
    size_t new_at, old_at, length;
};

class Matcher {
  public:
    Matcher(const std::vector<uint8_t>& old_bytes) : old_(old_bytes) {
        if (old_.size() < kWindow) return;
        size_t windows = old_.size() - kWindow + 1;
        size_t step = std::max<size_t>(1, windows / kMaxTableEntries);
        size_t slots = 1;
        while (slots < 2 * (windows / step + 1)) slots <<= 1;
        table_.assign(slots, kEmpty);
        mask_ = slots - 1;
        for (size_t at = 0; at < windows; at += step) table_[WindowHash(&old_[at]) & mask_] = at;
    }

    // An old position whose window equals the new bytes at p, or kEmpty.
    size_t Find(const uint8_t* p) const {
        if (table_.empty()) return kEmpty;
        size_t at = table_[WindowHash(p) & mask_];
        if (at != kEmpty && std::memcmp(&old_[at], p, kWindow) == 0) return at;
        return kEmpty;
    }

    static constexpr size_t kEmpty = SIZE_MAX;

  private:
    const std::vector<uint8_t>& old_;
    std::vector<size_t> table_;
    size_t mask_ = 0;
};

std::vector<Match> FindMatches(const std::vector<uint8_t>& o, const std::vector<uint8_t>& n) {
    std::vector<Match> matches;
    Matcher matcher(o);
    size_t done = 0;  // new bytes before this are covered
    bool aligned = false;
    size_t delta_old = 0, delta_new = 0;  // alignment of the last match
    for (size_t p = 0; p + kWindow <= n.size();) {
        size_t q = Matcher::kEmpty;
        if (aligned && p + delta_old >= delta_new &&
            p + delta_old - delta_new + kWindow <= o.size() &&
            std::memcmp(&o[p + delta_old - delta_new], &n[p], kWindow) == 0)
            q = p + delta_old - delta_new;
        if (q == Matcher::kEmpty) q = matcher.Find(&n[p]);
        if (q == Matcher::kEmpty) {
            ++p;
            continue;
        }
        size_t start_new = p, start_old = q;
        while (start_new > done && start_old > 0 && n[start_new - 1] == o[start_old - 1]) {
            --start_new;
            --start_old;
        }
        size_t length = p - start_new;
        for (;;) {
            while (start_new + length < n.size() && start_old + length < o.size() &&
                   n[start_new + length] == o[start_old + length])
                ++length;
            // Carry the match over a short changed run when the bytes after it agree again.
            size_t ahead =
                std::min({kWindow, n.size() - start_new - length, o.size() - start_old - length});
            size_t same = 0;
            for (size_t i = 0; i < ahead; ++i)
                same += n[start_new + length + i] == o[start_old + length + i];
            if (ahead < kWindow || same < kWindow / 2) break;
            length += ahead;
        }
        matches.push_back({start_new, start_old, length});
        done = p = start_new + length;
        aligned = true;
        delta_old = start_old;
        delta_new = start_new;
    }
    return matches;
}

}  // namespace

std::vector<uint8_t> Bzip2Compress(const std::vector<uint8_t>& data) {
    std::vector<char> out(data.size() + data.size() / 100 + 600);
    unsigned int size = static_cast<unsigned int>(out.size());
    char none = 0;  // bzip2 wants a source pointer even for no bytes
    char* source =
        data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, source,
                                      static_cast<unsigned int>(data.size()), 9, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("bzip2 compression failed");
    return std::vector<uint8_t>(out.begin(), out.begin() + size);
}

void AppendControlValue(std::vector<uint8_t>& out, int64_t v) {
    AppendLeb128(out, v < 0 ? (static_cast<uint64_t>(-v) << 1) | 1 : static_cast<uint64_t>(v) << 1);
}

std::vector<uint8_t> AssembleDiff(const DiffParts& parts) {
    std::vector<uint8_t> c = Bzip2Compress(parts.control), d = Bzip2Compress(parts.difference),
                         e = Bzip2Compress(parts.extra);
    std::vector<uint8_t> diff;
    AppendLE(diff, Umbrane::Patch::kDiffMagic, 4);
    AppendLE(diff, 0, 4);
    AppendLeb128(diff, parts.old_size);
    AppendLE(diff, parts.old_crc, 4);
    AppendLeb128(diff, parts.new_size);
    AppendLE(diff, parts.new_crc, 4);
    AppendLeb128(diff, c.size());
    AppendLeb128(diff, d.size());
    AppendLeb128(diff, e.size());
    for (const auto* stream : {&c, &d, &e}) diff.insert(diff.end(), stream->begin(), stream->end());
    Umbrane::Data::StoreLE(diff.data() + 4, Crc32C(diff.data() + 8, diff.size() - 8), 4);
    return diff;
}

std::vector<uint8_t> MakeDiff(const std::vector<uint8_t>& o, const std::vector<uint8_t>& n) {
    std::vector<Match> matches = FindMatches(o, n);
    std::vector<uint8_t> control, difference, extra;
    size_t new_pos = 0;
    auto literal = [&](size_t until) {
        extra.insert(extra.end(), n.begin() + new_pos, n.begin() + until);
        size_t length = until - new_pos;
        new_pos = until;
        return length;
    };
    auto triple = [&](int64_t x, int64_t y, int64_t z) {
        AppendControlValue(control, x);
        AppendControlValue(control, y);
        AppendControlValue(control, z);
    };
    // Bytes before the first match come from the extra stream; the old position then
    // moves onto the first match.
    size_t y0 = literal(matches.empty() ? n.size() : matches.front().new_at);
    int64_t z0 = matches.empty() ? 0 : static_cast<int64_t>(matches.front().old_at);
    if (y0 > 0 || z0 != 0) triple(0, static_cast<int64_t>(y0), z0);
    for (size_t i = 0; i < matches.size(); ++i) {
        const Match& m = matches[i];
        for (size_t k = 0; k < m.length; ++k)
            difference.push_back(static_cast<uint8_t>(n[m.new_at + k] - o[m.old_at + k]));
        new_pos = m.new_at + m.length;
        size_t until = i + 1 < matches.size() ? matches[i + 1].new_at : n.size();
        size_t y = literal(until);
        int64_t after = static_cast<int64_t>(m.old_at + m.length);
        int64_t next = i + 1 < matches.size() ? static_cast<int64_t>(matches[i + 1].old_at) : after;
        triple(static_cast<int64_t>(m.length), static_cast<int64_t>(y), next - after);
    }

    return AssembleDiff({o.size(), Crc32C(o), n.size(), Crc32C(n), std::move(control),
                         std::move(difference), std::move(extra)});
}

size_t MakePatch(const std::filesystem::path& from_folder, const std::filesystem::path& to_folder,
                 const std::filesystem::path& patch_folder, uint32_t from_version,
                 uint32_t to_version) {
    std::map<std::string, std::filesystem::path> names;  // sorted, so patches are reproducible
    for (const auto& entry : std::filesystem::directory_iterator(to_folder)) {
        std::string name = entry.path().filename().string();
        std::u16string wide(name.begin(), name.end());
        if (entry.is_regular_file() && Umbrane::Patch::IsDatabaseFileName(wide))
            names[name] = entry.path();
    }
    std::filesystem::create_directories(patch_folder);
    std::vector<uint8_t> entries;
    uint32_t count = 0;
    for (const auto& [name, path] : names) {
        std::filesystem::path old_path = from_folder / name;
        if (!std::filesystem::exists(old_path))
            throw std::runtime_error(name + " has no earlier version to patch");
        std::vector<uint8_t> old_bytes = ReadFile(old_path), new_bytes = ReadFile(path);
        if (old_bytes == new_bytes) continue;
        std::vector<uint8_t> diff = MakeDiff(old_bytes, new_bytes);
        WriteFile(patch_folder / (name + ".diff"), diff);
        AppendLE(entries, Crc32C(diff), 4);
        AppendLeb128(entries, diff.size());
        AppendLeb128(entries, name.size());
        entries.insert(entries.end(), name.begin(), name.end());
        ++count;
    }
    std::vector<uint8_t> manifest;
    AppendLE(manifest, Umbrane::Patch::kManifestMagic, 4);
    AppendLE(manifest, 0, 4);
    AppendLE(manifest, from_version, 4);
    AppendLE(manifest, to_version, 4);
    AppendLE(manifest, count, 4);
    manifest.insert(manifest.end(), entries.begin(), entries.end());
    Umbrane::Data::StoreLE(manifest.data() + 4, Crc32C(manifest.data() + 8, manifest.size() - 8),
                           4);
    WriteFile(patch_folder / "patch.manifest", manifest);
    return count;
}

}  // namespace Velnor::Signatures
