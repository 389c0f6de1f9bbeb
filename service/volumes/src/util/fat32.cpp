#include "velnor/volumes/fat32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "velnor/volumes/volume.h"
#include "platform/mount_table.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace Velnor::Volumes {

// ---- Fat32Error ----

Fat32Error::Fat32Error(Text, std::string text)
    : std::ios_base::failure(text, std::make_error_code(std::io_errc::stream)),
      text_(std::move(text)) {}

Fat32Error::Fat32Error(uint32_t code, const std::string& reason)
    : Fat32Error(Text{}, [&] {
          char head[48];
          snprintf(head, sizeof head, "An error appeared (Error Code: %08x): ", code);
          return head + reason;
      }()) {}

Fat32Error Fat32Error::ReadError(uint32_t code, const std::string& reason) {
    char head[48];
    snprintf(head, sizeof head, "Read error (Error Code: %08x): ", code);
    return Fat32Error(Text{}, head + reason);
}

}  // namespace Velnor::Volumes

namespace Kestrin::Util {

using Velnor::Volumes::Fat32Error;
using Velnor::Volumes::Fat32Geometry;

namespace {

constexpr uint32_t kEntryMask = 0x0FFFFFFF;  // the top four bits of an entry are reserved
constexpr uint32_t kFirstReserved = 0x0FFFFFF0;
constexpr uint32_t kBadCluster = 0x0FFFFFF7;
constexpr uint32_t kEndOfChain = 0xFFFFFFFF;
constexpr size_t kEntrySize = 32;
// FAT directories hold at most 65536 entries; a longer chain is not a directory.
constexpr uint64_t kMaxDirectoryBytes = 65536 * kEntrySize;
constexpr uint8_t kLongNameAttributes = 0x0F;
constexpr uint8_t kDirectoryAttribute = 0x10;
constexpr uint8_t kDeleted = 0xE5;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

Fat32Error Corrupt(const std::string& reason) { return Fat32Error(EINVAL, reason); }

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

Fat32Geometry ValidateBootSector(const std::array<uint8_t, 512>& b, uint64_t volumeBytes) {
    Fat32Geometry g;
    g.bytesPerSector = Le16(&b[11]);
    g.sectorsPerCluster = b[13];
    g.reservedSectors = Le16(&b[14]);
    g.fatCount = b[16];
    g.sectorsPerFat = Le32(&b[36]);
    g.rootCluster = Le32(&b[44]);
    const uint32_t totalSectors16 = Le16(&b[19]);
    g.totalSectors = totalSectors16 != 0 ? totalSectors16 : Le32(&b[32]);

    if (b[510] != 0x55 || b[511] != 0xAA) throw Corrupt("boot sector signature missing");
    if (g.bytesPerSector < 512 || g.bytesPerSector > 4096 || !IsPowerOfTwo(g.bytesPerSector)) {
        throw Corrupt("bad bytes per sector " + std::to_string(g.bytesPerSector));
    }
    if (!IsPowerOfTwo(g.sectorsPerCluster) || g.sectorsPerCluster > 128 ||
        g.bytesPerSector * g.sectorsPerCluster > 65536) {
        throw Corrupt("bad sectors per cluster " + std::to_string(g.sectorsPerCluster));
    }
    if (g.reservedSectors == 0) throw Corrupt("no reserved sectors");
    if (g.fatCount == 0) throw Corrupt("no file allocation table");
    // The 16-bit table size is 0 on FAT32 and only there.
    if (Le16(&b[22]) != 0 || g.sectorsPerFat == 0) throw Corrupt("not a FAT32 volume");

    const uint64_t metaSectors =
        uint64_t{g.reservedSectors} + uint64_t{g.fatCount} * g.sectorsPerFat;
    if (g.totalSectors <= metaSectors) throw Corrupt("no data region");
    const uint64_t clusters = (g.totalSectors - metaSectors) / g.sectorsPerCluster;
    const uint64_t tableEntries = uint64_t{g.sectorsPerFat} * g.bytesPerSector / 4;
    if (clusters == 0) throw Corrupt("no data clusters");
    if (clusters > kFirstReserved - 2) throw Corrupt("more clusters than FAT32 can number");
    if (tableEntries < clusters + 2) throw Corrupt("the table is smaller than the volume");
    g.clusterCount = static_cast<uint32_t>(clusters);
    if (g.totalSectors * g.bytesPerSector > volumeBytes) {
        throw Corrupt("the volume is shorter than its boot sector says");
    }
    if (g.rootCluster < 2 || g.rootCluster > g.clusterCount + 1) {
        throw Corrupt("root cluster " + Hex(g.rootCluster) + " is out of range");
    }
    return g;
}

// Short-name bytes as text: ASCII as it is, other bytes in the lossless raw-byte form the
// rest of the system uses for names that are not UTF-8.
std::u16string ShortNamePart(const uint8_t* bytes, size_t count) {
    std::u16string text;
    for (size_t i = 0; i < count; ++i) {
        uint8_t c = bytes[i];
        if (i == 0 && c == 0x05) c = kDeleted;  // a name that really begins with 0xE5
        text += c < 0x80 ? static_cast<char16_t>(c) : static_cast<char16_t>(0xDC00 + c);
    }
    while (!text.empty() && text.back() == u' ') text.pop_back();
    return text;
}

uint8_t ShortNameChecksum(const uint8_t* entry) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + entry[i]);
    }
    return sum;
}

std::u16string LongNameChars(const uint8_t* entry) {
    static constexpr int kOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::u16string chars;
    for (int offset : kOffsets) chars += static_cast<char16_t>(Le16(entry + offset));
    return chars;
}

}  // namespace

// ---- directories ----

FatDirectory::FatDirectory(std::u16string entryName, FatDirectory* parentDirectory,
                           uint32_t cluster, Fat32Api& volumeApi)
    : volume(volumeApi) {
    name = std::move(entryName);
    parent = parentDirectory;
    isDirectory = 1;
    firstCluster = cluster;
    if (!volume.IsInUse(cluster)) {
        throw Corrupt("directory cluster " + Hex(cluster) + " is not in use");
    }
    if (volume.ChainLength(cluster) > kMaxDirectoryBytes) {
        throw Corrupt("directory at cluster " + Hex(cluster) + " is larger than FAT allows");
    }
    rawEntries = volume.ReadChain(cluster);
    entryCount = rawEntries.size() / kEntrySize;
    Load();
}

void FatDirectory::Load() {
    children.clear();
    const uint8_t* const base = rawEntries.data();
    const uint64_t count = rawEntries.size() / kEntrySize;

    auto addChild = [&](std::u16string childName, const uint8_t* shortEntry) {
        auto child = std::make_unique<FatDirectoryEntry>();
        child->name = childName;
        child->parent = this;
        child->isDirectory = (shortEntry[11] & kDirectoryAttribute) ? 1 : 0;
        child->firstCluster = (uint32_t{Le16(shortEntry + 20)} << 16) | Le16(shortEntry + 26);
        children[std::move(childName)] = std::move(child);
    };
    auto addShort = [&](const uint8_t* entry) {
        if (entry[0] == '.') return;  // "." and ".."
        std::u16string childName = ShortNamePart(entry, 8);
        const std::u16string extension = ShortNamePart(entry + 8, 3);
        if (!extension.empty()) childName += u'.' + extension;
        addChild(std::move(childName), entry);
    };

    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = base + i * kEntrySize;
        if (entry[0] == 0x00) break;
        if (entry[0] == kDeleted) continue;
        if (entry[11] != kLongNameAttributes) {
            addShort(entry);
            continue;
        }

        // A run of long-name entries, last part first, in front of its short entry.
        std::u16string gathered;
        bool started = false;
        uint8_t previousOrdinal = 0;
        uint8_t checksum = 0;
        for (; i < count && base[i * kEntrySize + 11] == kLongNameAttributes; ++i) {
            const uint8_t* part = base + i * kEntrySize;
            const uint8_t ordinal = part[0];
            if (ordinal == kDeleted) continue;
            if (ordinal & 0x40) {
                started = true;
                gathered = LongNameChars(part);
                previousOrdinal = ordinal & 0x3F;
                checksum = part[13];
                continue;
            }
            if (!started || part[13] != checksum) continue;
            if (previousOrdinal != ordinal + 1) {
                throw Fat32Error::ReadError(EINVAL, "long-name part " + std::to_string(ordinal) +
                                                        " follows part " +
                                                        std::to_string(previousOrdinal));
            }
            gathered = LongNameChars(part) + gathered;
            previousOrdinal = ordinal;
        }
        if (i >= count) throw Corrupt("long name without its short entry");
        const uint8_t* shortEntry = base + i * kEntrySize;
        if (shortEntry[0] == 0x00) break;
        if (shortEntry[0] == kDeleted) continue;
        if (started && ShortNameChecksum(shortEntry) == checksum) {
            const size_t end = gathered.find(u'\0');
            if (end != std::u16string::npos) gathered.resize(end);
            if (!gathered.empty()) addChild(gathered, shortEntry);
        }
        addShort(shortEntry);
    }
}

void FatDirectory::Save() { volume.WriteChain(rawEntries, firstCluster); }

// ---- the volume ----

struct Fat32Api::Origin {
    bool blockDevice = false;
    dev_t device = 0;  // st_rdev of a block device, st_dev of an image
    ino_t inode = 0;   // of an image
};

Fat32Api::Fat32Api(std::unique_ptr<Velnor::IO::Stream> stream) : stream_(std::move(stream)) {
    if (!stream_ || !stream_->CanRead() || !stream_->CanSeek()) {
        throw Fat32Error(EINVAL, "the volume stream cannot be read");
    }
    uint64_t length = 0;
    try {
        length = stream_->GetLength();
    } catch (const std::ios_base::failure& e) {
        throw Fat32Error(EIO, std::string("the volume's length is unknown: ") + e.what());
    }
    if (length < 512) throw Corrupt("the volume is shorter than a boot sector");
    ReadExactly(0, bootSector_.data(), bootSector_.size());
    geometry_ = ValidateBootSector(bootSector_, length);

    // Only the entries that number clusters of the volume are kept; the table may be
    // longer than the volume needs.
    const uint64_t entries = uint64_t{geometry_.clusterCount} + 2;
    std::vector<uint8_t> table(entries * 4);
    ReadExactly(SectorsToBytes(geometry_.reservedSectors), table.data(), table.size());
    fat_.resize(entries);
    for (uint64_t i = 0; i < entries; ++i) fat_[i] = Le32(&table[i * 4]);
}

Fat32Api::~Fat32Api() = default;

std::unique_ptr<Fat32Api> Fat32Api::Open(const std::u16string& path, bool writable) {
    const std::string native = platform::ToUtf8(path);
    const int fd = ::open(native.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) throw Fat32Error(errno, "cannot open " + native);
    platform::UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Fat32Error(errno, "cannot query " + native);
    auto origin = std::make_unique<Origin>();
    origin->blockDevice = S_ISBLK(st.st_mode);
    origin->device = origin->blockDevice ? st.st_rdev : st.st_dev;
    origin->inode = st.st_ino;
    auto stream = std::make_unique<Velnor::IO::FileStream>(std::move(owned));
    auto api = std::make_unique<Fat32Api>(std::move(stream));
    if (writable) api->origin_ = std::move(origin);
    return api;
}

void Fat32Api::RefuseIfMounted() const {
    if (!origin_) return;
    std::string text;
    int error = 0;
    if (!Velnor::Volumes::CurrentVolumeSource()->ReadMountInfo(text, error)) {
        throw Fat32Error(error, "cannot tell whether the volume is mounted");
    }
    for (const platform::MountEntry& mount : platform::ParseMountInfo(text)) {
        bool same = false;
        if (origin_->blockDevice) {
            same = mount.device == origin_->device;
        } else if (major(mount.device) == 7) {
            // An image mounted through a loop device: compare the loop's backing file.
            char where[96];
            snprintf(where, sizeof where, "/sys/dev/block/%u:%u/loop/backing_file",
                     major(mount.device), minor(mount.device));
            std::ifstream in(where);
            std::string backing;
            struct stat st {};
            same = std::getline(in, backing) && ::stat(backing.c_str(), &st) == 0 &&
                   st.st_dev == origin_->device && st.st_ino == origin_->inode;
        }
        if (same) {
            throw Fat32Error(
                EBUSY, "the volume is mounted at " + mount.point + "; write-back refused");
        }
    }
}

void Fat32Api::ReadExactly(uint64_t offset, uint8_t* into, uint64_t count) {
    if (stream_->Seek(static_cast<int64_t>(offset), 0) != offset) {
        throw Fat32Error(EIO, "cannot seek to " + std::to_string(offset));
    }
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = stream_->Read(into + done, count - done);
        if (n == 0) throw Fat32Error(EIO, "short read at " + std::to_string(offset + done));
        done += n;
    }
}

std::unique_ptr<Fat32Api::Directory> Fat32Api::OpenDirectory(uint32_t firstCluster,
                                                             std::u16string name,
                                                             FatDirectory* parent) {
    return std::make_unique<Directory>(std::move(name), parent, firstCluster, *this);
}

uint64_t Fat32Api::SectorsToBytes(uint64_t sectors) const {
    return sectors * geometry_.bytesPerSector;
}

uint64_t Fat32Api::ClustersToBytes(uint64_t clusters) const {
    return clusters * geometry_.sectorsPerCluster * geometry_.bytesPerSector;
}

uint64_t Fat32Api::ClusterToOffset(uint32_t cluster) const {
    if (cluster < 2 || cluster > geometry_.clusterCount + 1) {
        throw Corrupt("cluster " + Hex(cluster) + " is out of range");
    }
    const uint64_t sector = uint64_t{geometry_.reservedSectors} +
                            uint64_t{geometry_.fatCount} * geometry_.sectorsPerFat +
                            uint64_t{cluster - 2} * geometry_.sectorsPerCluster;
    return SectorsToBytes(sector);
}

uint32_t Fat32Api::Entry(uint32_t cluster) const {
    if (cluster >= fat_.size()) throw Corrupt("cluster " + Hex(cluster) + " is out of range");
    return fat_[cluster] & kEntryMask;
}

bool Fat32Api::IsInUse(uint32_t cluster) const {
    if (cluster < 2 || cluster >= fat_.size()) return false;
    const uint32_t entry = Entry(cluster);
    return (entry >= 2 && entry < kFirstReserved) || entry > kBadCluster;
}

uint32_t Fat32Api::NextCluster(uint32_t cluster) const {
    const uint32_t entry = Entry(cluster);
    if (entry > kBadCluster) return kEndOfChain;
    if (entry >= 2 && entry < kFirstReserved) {
        if (entry > geometry_.clusterCount + 1) {
            throw Corrupt("cluster " + Hex(cluster) + " points to " + Hex(entry) +
                          ", outside the volume");
        }
        return entry;
    }
    throw Corrupt("cluster " + Hex(cluster) + " ends its chain with entry " + Hex(entry));
}

uint64_t Fat32Api::ChainLength(uint32_t firstCluster) const {
    uint64_t clusters = 0;
    for (uint32_t cluster = firstCluster; cluster != kEndOfChain; cluster = NextCluster(cluster)) {
        if (++clusters > geometry_.clusterCount) {
            throw Corrupt("the chain from cluster " + Hex(firstCluster) +
                          " is longer than the volume (a cycle)");
        }
    }
    return ClustersToBytes(clusters);
}

std::vector<uint8_t> Fat32Api::ReadChain(uint32_t firstCluster) {
    if (!IsInUse(firstCluster)) {
        throw Corrupt("cluster " + Hex(firstCluster) + " is not in use");
    }
    std::vector<uint8_t> bytes(ChainLength(firstCluster));
    const uint64_t clusterBytes = ClustersToBytes(1);
    uint64_t position = 0;
    for (uint32_t cluster = firstCluster; cluster != kEndOfChain; cluster = NextCluster(cluster)) {
        ReadExactly(ClusterToOffset(cluster), bytes.data() + position, clusterBytes);
        position += clusterBytes;
    }
    return bytes;
}

void Fat32Api::WriteChain(const std::vector<uint8_t>& bytes, uint32_t firstCluster) {
    if (!IsInUse(firstCluster)) {
        throw Corrupt("cluster " + Hex(firstCluster) + " is not in use");
    }
    if (bytes.size() != ChainLength(firstCluster)) {
        throw Fat32Error(EINVAL, "the bytes do not fill the chain exactly");
    }
    if (!stream_->CanWrite()) throw Fat32Error(EBADF, "the volume is open for reading only");
    RefuseIfMounted();
    const uint64_t clusterBytes = ClustersToBytes(1);
    uint64_t position = 0;
    for (uint32_t cluster = firstCluster; cluster != kEndOfChain; cluster = NextCluster(cluster)) {
        const uint64_t offset = ClusterToOffset(cluster);
        if (stream_->Seek(static_cast<int64_t>(offset), 0) != offset) {
            throw Fat32Error(EIO, "cannot seek to " + std::to_string(offset));
        }
        for (uint64_t done = 0; done < clusterBytes;) {
            const uint64_t n = stream_->Write(bytes.data() + position + done, clusterBytes - done);
            if (n == 0) throw Fat32Error(EIO, "short write at " + std::to_string(offset));
            done += n;
        }
        position += clusterBytes;
    }
}

uint32_t Fat32Api::FindEntry(const std::u16string& path) {
    std::u16string_view rest(path);
    if (!rest.empty() && rest.front() == u'\\') rest.remove_prefix(1);
    uint32_t cluster = geometry_.rootCluster;
    bool isDirectory = true;
    std::u16string name;                             // of the directory at cluster
    std::vector<std::unique_ptr<Directory>> opened;  // keeps each parent alive
    while (!rest.empty()) {
        const size_t separator = rest.find(u'\\');
        const std::u16string_view component = rest.substr(0, separator);
        rest = separator == std::u16string_view::npos ? std::u16string_view()
                                                      : rest.substr(separator + 1);
        if (component.empty()) break;
        if (!isDirectory) return 0;  // a file has no entries to look into
        FatDirectory* parent = opened.empty() ? nullptr : opened.back().get();
        opened.push_back(OpenDirectory(cluster, std::move(name), parent));
        const auto& children = opened.back()->children;
        const auto found = children.find(std::u16string(component));
        if (found == children.end()) return 0;
        name = found->first;
        cluster = found->second->firstCluster;
        isDirectory = found->second->isDirectory != 0;
    }
    return cluster;
}

}  // namespace Kestrin::Util
