// A raw reader and writer of FAT32 directories that works below the file system: given a
// byte stream over a whole FAT32 volume (an image file or a block device, starting at the
// boot sector), it follows cluster chains through the first file allocation table, loads a
// directory's 32-byte entries, names them by their long and short names, finds the first
// cluster of a path, and writes a directory's raw entries back.
//
// The volume's bytes are outside input: the boot sector is validated before anything is
// derived from it, table entries are read as 28-bit values, every cluster number is checked
// against the volume's cluster count, a chain is never followed further than that count (so
// a cycle ends in an error), and a directory is read only up to the largest size FAT allows.
//
// Threading: a volume and its directories are used by one thread; nothing is locked.
// Failures: every failure throws Velnor::Volumes::Fat32Error by value (a
// std::ios_base::failure) whose text says what is wrong; nothing is retried, and a directory
// whose load fails is not made.
#pragma once

#include <array>
#include <cstdint>
#include <ios>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "velnor/io/stream.h"

namespace Velnor::Volumes {

class Fat32Error : public std::ios_base::failure {
  public:
    // "An error appeared (Error Code: %08x): <reason>"; code is an errno value (EINVAL for
    // bad volume contents, EIO for short reads and writes, EBUSY for a mounted device).
    Fat32Error(uint32_t code, const std::string& reason);
    // "Read error (Error Code: %08x): <reason>" (a broken long-name sequence).
    static Fat32Error ReadError(uint32_t code, const std::string& reason);
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    struct Text {};
    Fat32Error(Text, std::string text);
    std::string text_;
};

}  // namespace Velnor::Volumes

namespace Kestrin::Util {

class Fat32Api;
class FatDirectory;

// One named entry of a directory.
class FatDirectoryEntry {
  public:
    virtual ~FatDirectoryEntry() = default;

    std::u16string name;
    FatDirectory* parent = nullptr;  // the directory holding the entry; none for the root
    uint32_t isDirectory = 0;        // attribute bit 0x10
    uint32_t firstCluster = 0;
};

class FatDirectoryBase : public FatDirectoryEntry {
  public:
    virtual void Save() = 0;

    // Name (exact) to entry. A file with a long name appears under both of its names, as
    // two entries.
    std::unordered_map<std::u16string, std::unique_ptr<FatDirectoryEntry>> children;
};

// A directory read into memory from its cluster chain.
class FatDirectory : public FatDirectoryBase {
  public:
    // Reads the chain of firstCluster and loads the children. Throws Fat32Error.
    FatDirectory(std::u16string name, FatDirectory* parent, uint32_t firstCluster,
                 Fat32Api& volume);

    // Rebuilds children from rawEntries. Throws Fat32Error on a broken long-name sequence.
    void Load();
    // Writes rawEntries back over the directory's chain. Throws Fat32Error.
    void Save() override;

    uint64_t entryCount = 0;
    std::vector<uint8_t> rawEntries;  // entryCount * 32 bytes
    Fat32Api& volume;
};

}  // namespace Kestrin::Util

namespace Velnor::Volumes {

// The little-endian boot-sector fields the reader uses, validated.
struct Fat32Geometry {
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;
    uint32_t fatCount = 0;
    uint32_t sectorsPerFat = 0;
    uint32_t rootCluster = 0;
    uint64_t totalSectors = 0;
    uint32_t clusterCount = 0;  // data clusters; valid numbers are 2 .. clusterCount + 1
};

}  // namespace Velnor::Volumes

namespace Kestrin::Util {

class Fat32Api {
  public:
    class Directory : public FatDirectory {
      public:
        using FatDirectory::FatDirectory;
    };

    // Reads and validates the boot sector and the first table from stream, which covers
    // the whole volume. Throws Fat32Error for anything that is not a sound FAT32 volume.
    explicit Fat32Api(std::unique_ptr<Velnor::IO::Stream> stream);
    // Opens an image file or block device (native path). With writable, write-back is
    // refused (EBUSY) while the device, or the image through a loop device, is mounted.
    static std::unique_ptr<Fat32Api> Open(const std::u16string& path, bool writable);
    virtual ~Fat32Api();

    virtual std::unique_ptr<Directory> OpenDirectory(uint32_t firstCluster, std::u16string name,
                                                     FatDirectory* parent);
    virtual uint64_t SectorsToBytes(uint64_t sectors) const;
    virtual uint64_t ClusterToOffset(uint32_t cluster) const;
    // True when the cluster's entry continues or ends a chain.
    virtual bool IsInUse(uint32_t cluster) const;
    // The next cluster, or 0xFFFFFFFF at the end of the chain; throws for a free, reserved,
    // bad or out-of-range entry.
    virtual uint32_t NextCluster(uint32_t cluster) const;
    // Bytes of the whole chain; throws for a broken chain or one longer than the volume.
    virtual uint64_t ChainLength(uint32_t firstCluster) const;
    virtual std::vector<uint8_t> ReadChain(uint32_t firstCluster);

    uint64_t ClustersToBytes(uint64_t clusters) const;
    // Writes bytes (exactly ChainLength long) over the chain of firstCluster.
    void WriteChain(const std::vector<uint8_t>& bytes, uint32_t firstCluster);
    // The first cluster of the file or directory at path ("\dir\file"); the root cluster
    // for an empty path; 0 when a component is missing or a non-final one is not a
    // directory.
    uint32_t FindEntry(const std::u16string& path);

    const Velnor::Volumes::Fat32Geometry& Geometry() const { return geometry_; }
    const std::array<uint8_t, 512>& BootSector() const { return bootSector_; }
    const std::vector<uint32_t>& Fat() const { return fat_; }

  private:
    uint32_t Entry(uint32_t cluster) const;
    void ReadExactly(uint64_t offset, uint8_t* into, uint64_t count);
    void RefuseIfMounted() const;

    std::unique_ptr<Velnor::IO::Stream> stream_;
    std::array<uint8_t, 512> bootSector_{};
    Velnor::Volumes::Fat32Geometry geometry_;
    std::vector<uint32_t> fat_;  // entries 0 .. clusterCount + 1, as stored
    // Identity of the opened device or image, for the mounted check of write-back.
    struct Origin;
    std::unique_ptr<Origin> origin_;
};

}  // namespace Kestrin::Util
