// Archives through the 7-Zip library: packing a file or folder tree into a password-
// protected 7z archive, unpacking one, and the bounded extraction of any format the
// library reads, for the engine's archive scanning.
//
// The library is loaded once per path with dlopen (an absolute path, a setting) and stays
// loaded for the life of the process. Every call makes its own 7-Zip objects, so calls on
// different threads share nothing but the loaded library. Paths are our UTF-16 text and
// reach the file system through platform::ToUtf8.
//
// Extraction into a folder writes members only inside it: names are taken relative to it
// (leading separators dropped, as this suite's own archives store names with one), and a
// name with a ".." component, a link or any other special file is refused, not written.
// Folders on the way are created without following symbolic links, and files are created
// without following one. The member count and the total bytes written are bounded;
// hitting a bound stops the extraction. A member whose data, CRC or password fails is
// deleted and counted as failed, never as written. Extraction into memory (the engine's)
// follows the same rules and bounds and writes no file at all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// The longest member name an extraction takes, in UTF-16 units as the library gives it:
// the longest path a Linux file system resolves (PATH_MAX) and far beyond any real
// archive's names. A longer name is refused (ExtractReport::longNames), so that what the
// extraction keeps per member, its name first, is bounded.
inline constexpr size_t kMaxMemberNameLength = 4096;

// Member names as a tree of nodes, each found by its parent node and its last component,
// so that placing a name costs its length however many folders it names (a set of every
// folder prefix would cost the square of its length). Node 0 (kRoot) is the folder the
// names are below; nodes are numbered as they are added. Used by one thread.
class NameTree {
  public:
    static constexpr uint32_t kRoot = 0;

    // The node of name below parent, and whether it was added now.
    std::pair<uint32_t, bool> Child(uint32_t parent, std::string_view name);
    // The node of name below parent, when there is one.
    std::optional<uint32_t> Find(uint32_t parent, std::string_view name) const;
    // name below parent is no longer found (its node's number is not used again).
    void Forget(uint32_t parent, std::string_view name);
    // Nodes added so far, the root included.
    uint32_t Size() const noexcept { return size_; }

  private:
    struct Key {
        uint32_t parent;
        std::string name;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept;
    };
    std::unordered_map<Key, uint32_t, KeyHash> children_;
    uint32_t size_ = 1;
};

// What a tree of nested extractions (each run on a member of the one above it, on one
// thread) shares: every extraction handed the same totals counts its members and bytes
// here, and its limits bound these sums. So the tree of one file has one budget, and what
// lies beyond it is never extracted again at full cost one level down. Used by one thread.
struct ExtractTotals {
    uint64_t members = 0;  // members (files and folders) started
    uint64_t bytes = 0;    // bytes written
    // The bytes of a MemoryFilePool this tree holds now, and its place among the trees that
    // hold some (the pool's to change, under its lock).
    uint64_t memoryHeld = 0;
    uint64_t ticket = 0;
};

// Memory that the memory files of extractions into memory take, bounded for every
// extraction handed the same pool, on any thread. A write that finds no room waits while
// its tree holds nothing from the pool (it then keeps nobody waiting) or is the oldest tree
// holding some, until room comes or the extraction is stopped; any other fails, and its
// member is reported not scanned. So no two trees wait on each other, and the one that
// waits while holding is the one all others make way for. Thread-safe.
class MemoryFilePool {
  public:
    explicit MemoryFilePool(uint64_t limit) noexcept : limit_(limit) {}
    MemoryFilePool(const MemoryFilePool&) = delete;
    MemoryFilePool& operator=(const MemoryFilePool&) = delete;

    // Takes bytes for tree (see above); false, nothing taken, when the tree may not wait,
    // when the bytes can never fit (the tree's own and these above the limit), or when
    // stopped (may be empty) says so while it waits.
    bool Take(ExtractTotals& tree, uint64_t bytes, const std::function<bool()>& stopped);
    // Gives back bytes the tree took.
    void Give(ExtractTotals& tree, uint64_t bytes) noexcept;

    uint64_t Limit() const noexcept { return limit_; }
    uint64_t InUse() const;

  private:
    const uint64_t limit_;
    mutable std::mutex lock_;
    std::condition_variable freed_;
    uint64_t used_ = 0;
    uint64_t nextTicket_ = 1;
    std::set<uint64_t> holders_;  // the tickets of the trees holding bytes
};

// Memory for member contents kept in memory (ExtractLimits::maxKeptBytes), shared by every
// extraction handed the same pool, on any thread: a kept member's bytes are taken from it
// as they come and given back when they go, and a member that finds no room is written to
// its file (a memory file, in an extraction into memory) instead. So the pool bounds what
// all extractions keep at once. Thread-safe.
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

// A finished member's content, valid during the call that hands it over: its bytes when
// they were kept in memory, else an anonymous memory file (memfd) holding them, to be read
// with pread and not closed. No file system holds either, so no watch over a mount sees a
// member.
struct MemberContent {
    const std::vector<uint8_t>* bytes = nullptr;  // kept bytes, or null
    int fd = -1;                                  // the memory file, when bytes is null
    uint64_t size = 0;
};

// Takes a finished member of an extraction into memory: its path below the archive ("a/b",
// as in ExtractReport::members) and its content.
using MemberHandler = std::function<void(const std::string& path, const MemberContent& content)>;

// Bounds of one extraction. The defaults bound nothing (the service's own archives);
// the engine passes its settings.
struct ExtractLimits {
    uint64_t maxMembers = UINT64_MAX;     // members (files and folders) written or started
    uint64_t maxTotalBytes = UINT64_MAX;  // bytes written over all members
    // Up to this many bytes in all, the contents of members written whole are also kept
    // in memory (ExtractReport::kept), so that a caller need not read them back. A member
    // that does not fit is only written. In an extraction into memory: the bytes a member
    // may take in memory; a member beyond them (or the pool's room) goes to a memory file.
    uint64_t maxKeptBytes = 0;
    // When set (it must outlive the extraction and its report), kept bytes are taken from
    // this pool too, and the report holds them until it goes (ExtractReport::keptHold).
    KeptMemory* keptPool = nullptr;
    // When set (it must outlive the extraction), the members and bytes of this extraction
    // and of every other handed the same totals count together against maxMembers and
    // maxTotalBytes (see ExtractTotals).
    ExtractTotals* totals = nullptr;
    // When set, asked at each member and each write: true stops the extraction
    // (ExtractBound::Stopped).
    std::function<bool()> stopped;
    // When set (with totals, in an extraction into memory), memory files take their bytes
    // from this pool; a member that gets none fails the extraction (ExtractBound::Memory).
    MemoryFilePool* memoryFiles = nullptr;
};

// Members, Bytes: a count of ExtractLimits reached. Memory: a memory file found no room in
// its pool. Stopped: ExtractLimits::stopped said so.
enum class ExtractBound { None, Members, Bytes, Memory, Stopped };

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
    uint64_t longNames = 0;       // members refused for a name beyond kMaxMemberNameLength
    ExtractBound bound = ExtractBound::None;  // the bound that stopped the extraction
    // The contents of members written whole, by their path below the destination ("a/b",
    // UTF-8, as written on disk); each the same bytes as its file. See maxKeptBytes.
    std::unordered_map<std::string, std::vector<uint8_t>> kept;
    // The pool's bytes that kept holds (ExtractLimits::keptPool): a caller that lets go
    // of a kept member's bytes gives them back with keptHold.Shrink.
    KeptMemory::Hold keptHold;
    // From an extraction into memory: the paths (as in kept) of the members finished
    // whole, in the order they were finished; a name written again is listed once, at its
    // later place.
    std::vector<std::string> members;
    // From an extraction into memory: for each of members, the number of the call that
    // handed it over (0 for the first call).
    std::vector<uint64_t> memberCalls;

    bool Complete() const noexcept {
        return opened && result == S_OK && refused == 0 && failed == 0 && longNames == 0 &&
               bound == ExtractBound::None;
    }
};

// Extracts every member of the archive at archivePath, read as the format of class
// formatId, into the existing folder destination. Never throws for archive content or
// file-system failures: they are in the report. Thread-safe.
ExtractReport ExtractArchive(const GUID& formatId, const std::u16string& archivePath,
                             const std::u16string& destination, const Settings& settings,
                             const ExtractLimits& limits = {},
                             MemberAttributes attributes = MemberAttributes::Keep);

// Where an extraction into memory reads its archive: a regular file the caller holds open
// (read with pread through a duplicate of fd, whose offset is never moved), or else bytes.
// Either stays open, and unchanged, during the call.
struct ArchiveSource {
    int fd = -1;
    std::span<const uint8_t> bytes;
};

// Extracts every member of the archive read from source, as the format of class formatId,
// into memory: nothing is opened by name and no file is made. Each member finished whole
// is handed to onMember on the calling thread as it is finished, with its bytes when they
// fit the room (limits.maxKeptBytes and the pool), else in a memory file; its content goes
// right after the call, so an extraction holds one member at a time. Members are named,
// refused, bounded, replaced and failed as a written extraction with scratch attributes
// would (a member named again replaces the earlier one, which leaves members and
// memberCalls; a file where a folder is needed, or a folder where a file is, fails the
// member). Never throws for archive content; what onMember throws stops the extraction
// and leaves once the library is done. Thread-safe.
ExtractReport ExtractArchiveInMemory(const GUID& formatId, const ArchiveSource& source,
                                     const Settings& settings, const ExtractLimits& limits,
                                     const MemberHandler& onMember);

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
// attributes are those of the file opened, whatever stands at path by now, read with pread
// through a duplicate of fd (never opened again, its offset never moved). True when the
// archive was written whole; on failure no archive file is left. Thread-safe.
bool CompressOpenFile(int fd, const std::u16string& path, const std::u16string& archivePath,
                      const Settings& settings = {});

// folder and relative joined with one "/" (none added when folder ends in one); relative
// alone when folder is empty.
std::u16string CombinePath(std::u16string_view folder, std::u16string_view relative);

}  // namespace SevenZipArchive
