// Archives through the 7-Zip library: packing a file or folder tree into a password-
// protected 7z archive, unpacking one, and the bounded extraction of any format the
// library reads, for the engine's archive scanning.
//
// The library is loaded once per path with dlopen (an absolute path, a setting) and stays
// loaded for the life of the process. Every call makes its own 7-Zip objects, so calls on
// different threads share nothing but the loaded library. Paths are our UTF-16 text and
// reach the file system through platform::ToUtf8.
//
// Extraction writes members only inside the destination folder: names are taken relative
// to it (leading separators dropped, as this suite's own archives store names with one),
// and a name with a ".." component, a link or any other special file is refused, not
// written. Folders on the way are created without following symbolic links, and files are
// created without following one. The member count and the total bytes written are bounded;
// hitting a bound stops the extraction. A member whose data, CRC or password fails is
// deleted and counted as failed, never as written.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/sevenzip/interfaces.h"

namespace SevenZipArchive {

inline constexpr std::string_view kDefaultLibraryPath = "/usr/lib/p7zip/7z.so";
// The password of the suite's own archives (quarantine, update packages); a setting whose
// default keeps existing archives readable.
inline constexpr std::u16string_view kDefaultPassword = u"Qorvin-Plendrax@4836";

// Archive handler classes by format.
namespace Format {
inline constexpr GUID kZip = SevenZip::FormatClassId(0x01);
inline constexpr GUID kBZip2 = SevenZip::FormatClassId(0x02);
inline constexpr GUID kRar = SevenZip::FormatClassId(0x03);
inline constexpr GUID kArj = SevenZip::FormatClassId(0x04);
inline constexpr GUID kSevenZip = SevenZip::FormatClassId(0x07);
inline constexpr GUID kCab = SevenZip::FormatClassId(0x08);
inline constexpr GUID kGpt = SevenZip::FormatClassId(0xCB);
inline constexpr GUID kXar = SevenZip::FormatClassId(0xE1);
inline constexpr GUID kTar = SevenZip::FormatClassId(0xEE);
inline constexpr GUID kGZip = SevenZip::FormatClassId(0xEF);
}  // namespace Format

struct Settings {
    std::string libraryPath{kDefaultLibraryPath};
    std::u16string password{kDefaultPassword};
};

// Memory for member contents kept in memory (ExtractLimits::maxKeptBytes), shared by every
// extraction handed the same pool, on any thread: a kept member's bytes are taken from it
// as they come and given back when they go, and a member that finds no room is written to
// its file instead. So the pool bounds what all extractions keep at once. Thread-safe.
class KeptMemory {
  public:
    explicit KeptMemory(uint64_t limit) noexcept : limit_(limit) {}
    KeptMemory(const KeptMemory&) = delete;
    KeptMemory& operator=(const KeptMemory&) = delete;

    // Bytes taken from a pool (none without one), given back when the hold goes. A hold
    // belongs to one thread at a time.
    class Hold {
      public:
        Hold() = default;
        explicit Hold(KeptMemory* pool) noexcept : pool_(pool) {}
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold() { Shrink(size_); }

        // Takes bytes more; false (nothing taken) when the pool has not that much left.
        // Without a pool every growth succeeds.
        bool Grow(uint64_t bytes) noexcept;
        // Gives back bytes (at most what the hold has).
        void Shrink(uint64_t bytes) noexcept;
        // Adds what other holds (from the same pool) to this hold; other is left empty.
        void Merge(Hold&& other) noexcept;
        uint64_t Size() const noexcept { return size_; }

      private:
        KeptMemory* pool_ = nullptr;
        uint64_t size_ = 0;
    };

    uint64_t Limit() const noexcept { return limit_; }
    // Bytes held now, over all holds.
    uint64_t InUse() const noexcept { return used_.load(std::memory_order_relaxed); }

  private:
    const uint64_t limit_;
    std::atomic<uint64_t> used_{0};
};

// Takes a finished member: its path below the destination and its bytes when they were
// kept, null when it is on disk (ExtractLimits::onMember).
using MemberHandler =
    std::function<void(const std::string& path, const std::vector<uint8_t>* bytes)>;

// Bounds of one extraction. The defaults bound nothing (the service's own archives);
// the engine passes its settings.
struct ExtractLimits {
    uint64_t maxMembers = UINT64_MAX;     // members (files and folders) written or started
    uint64_t maxTotalBytes = UINT64_MAX;  // bytes written over all members
    // Up to this many bytes in all, the contents of members written whole are also kept
    // in memory (ExtractReport::kept), so that a caller need not read them back. A member
    // that does not fit is only written.
    uint64_t maxKeptBytes = 0;
    // When set (it must outlive the extraction and its report), kept bytes are taken from
    // this pool too, and the report holds them until it goes (ExtractReport::keptHold).
    KeptMemory* keptPool = nullptr;
    // Whether a kept member is kept instead of written: its file is then made only when
    // the caller asks (WriteKeptMember), and so are the folders that only kept members
    // are in. A member is written after all when its bytes outgrow the room, when the
    // library seeks in it, when it is empty, or when its name meets a file or folder
    // already named, so that what is refused or replaced stays the same as when every
    // member is written. The report then lists every member (ExtractReport::members).
    bool keptOnlyInMemory = false;
    // With keptOnlyInMemory: called on the extracting thread as each member is finished
    // whole and listed (ExtractReport::members), with its path (as in members) and its
    // bytes when they were kept, null when it is on disk; both valid during the call
    // only. Kept bytes then go right after the call, never into ExtractReport::kept, so
    // an extraction holds one member's bytes at a time, in a buffer it reuses. A member
    // handed over still stands for its file: a later member of its name replaces it (and
    // leaves members, and ExtractReport::memberCalls), and a folder of its name fails. A
    // file the call makes at its path (WriteKeptMember) is removed when a later member
    // of that name replaces it. An exception thrown by the call stops the extraction and
    // leaves ExtractArchive once the library is done.
    MemberHandler onMember;
};

enum class ExtractBound { None, Members, Bytes };

// Whether written members get the archive's modification times and permissions (files
// restored for keeps), or are scratch copies that are only read back and deleted: those
// stay 0600 with the time of writing, which saves two system calls a member.
enum class MemberAttributes { Keep, Scratch };

// What one extraction did. Complete() is the only success.
struct ExtractReport {
    bool loaded = false;          // the library loaded
    bool opened = false;          // the library loaded and the archive opened
    HRESULT result = E_FAIL;      // the handler's Extract answer (E_FAIL when never run)
    uint64_t membersWritten = 0;  // files written whole and verified by the library
    uint64_t bytesWritten = 0;    // bytes written, deleted members included
    uint64_t refused = 0;         // members not written: unsafe names, links, devices
    uint64_t failed = 0;          // members that failed (data, CRC, password, disk)
    ExtractBound bound = ExtractBound::None;  // the bound that stopped the extraction
    // The contents of members written whole, by their path below the destination ("a/b",
    // UTF-8, as written on disk); each the same bytes as its file. See maxKeptBytes.
    std::unordered_map<std::string, std::vector<uint8_t>> kept;
    // The pool's bytes that kept holds (ExtractLimits::keptPool): a caller that lets go
    // of a kept member's bytes gives them back with keptHold.Shrink.
    KeptMemory::Hold keptHold;
    // With ExtractLimits::keptOnlyInMemory: the paths (as in kept) of the members written
    // whole, on disk or kept, in the order they were finished; a name written again is
    // listed once, at its later place.
    std::vector<std::string> members;
    // With ExtractLimits::onMember: for each of members, the number of the call that
    // handed it over (0 for the first call).
    std::vector<uint64_t> memberCalls;

    bool Complete() const noexcept {
        return opened && result == S_OK && refused == 0 && failed == 0 &&
               bound == ExtractBound::None;
    }
};

// Extracts every member of the archive at archivePath, read as the format of class
// formatId, into the existing folder destination. Never throws for archive content or
// file-system failures: they are in the report; what ExtractLimits::onMember throws
// passes through. Thread-safe.
ExtractReport ExtractArchive(const GUID& formatId, const std::u16string& archivePath,
                             const std::u16string& destination, const Settings& settings,
                             const ExtractLimits& limits = {},
                             MemberAttributes attributes = MemberAttributes::Keep);

// Writes the bytes of a member that an extraction kept only in memory as its file: path
// is its place below destination ("a/b", as in ExtractReport::kept). The extraction makes
// no folder that only kept members are in: a missing folder on the way is made (0755).
// The file is new (0600), and neither it nor a folder on the way is reached through a
// link. True when it was written whole; no file is left otherwise.
bool WriteKeptMember(const std::u16string& destination, const std::string& path,
                     const std::vector<uint8_t>& bytes);

// Unpacks the 7z archive at archivePath into destination (created when missing), with
// the members' modification times and permissions. True only when every member was
// written whole. Members already written stay on failure. Thread-safe.
bool Extract(const std::u16string& destination, const std::u16string& archivePath,
             const Settings& settings = {});

// Runs the library's test mode over every member of the 7z archive at archivePath: each
// member is decrypted and checked against its CRC, nothing is written. True only when the
// archive opened and every member checked whole. Thread-safe.
bool Test(const std::u16string& archivePath, const Settings& settings = {});

// Packs source (a file, or every regular file below a folder, empty folders dropped) into
// a new 7z archive at archivePath, encrypted with the settings' password (headers in the
// clear). Names are stored relative to source's parent folder, each led by "/". True when
// the archive was written whole; on failure no archive file is left. Thread-safe.
bool Compress(const std::u16string& source, const std::u16string& archivePath,
              const Settings& settings = {});

// Packs the regular file open as fd the same way, named as path would be: the bytes and
// attributes are those of the file opened, whatever stands at path by now. True when the
// archive was written whole; on failure no archive file is left. Thread-safe.
bool CompressOpenFile(int fd, const std::u16string& path, const std::u16string& archivePath,
                      const Settings& settings = {});

// folder and relative joined with one "/" (none added when folder ends in one); relative
// alone when folder is empty.
std::u16string CombinePath(std::u16string_view folder, std::u16string_view relative);

}  // namespace SevenZipArchive
