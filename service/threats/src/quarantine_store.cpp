#include "velnor/threats/quarantine_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/judging/detection_log.h"
#include "velnor/seams/quarantine_archive.h"
#include "velnor/service/hash_algorithm.h"
#include "file_removal.h"
#include "intent_file.h"

namespace Velnor::Protection {

namespace {

using platform::UniqueFd;

std::string Native(std::u16string_view text) { return platform::ToUtf8(text); }

int64_t Nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool SyncPath(const std::string& path, int flags) {
    UniqueFd fd(open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
    return fd && fsync(fd.Get()) == 0;
}

bool SyncFolder(const std::string& path) { return SyncPath(path, O_DIRECTORY); }

// The archive library packs and unpacks on threads of its own, and the memory each takes
// (some megabytes of buffers) stays with the allocator's arena of that thread once freed:
// after every packing or unpacking it goes back to the system, so that the service's own
// memory returns to what it was before and does not add up over the arenas of many threads.
struct GiveBackArchiveMemory {
    GiveBackArchiveMemory() = default;
    GiveBackArchiveMemory(const GiveBackArchiveMemory&) = delete;
    GiveBackArchiveMemory& operator=(const GiveBackArchiveMemory&) = delete;
    ~GiveBackArchiveMemory() { malloc_trim(0); }
};

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string Errno() { return std::strerror(errno); }

// The last path component and the folder before it ("/" for a file at the root).
std::pair<std::u16string, std::u16string> SplitName(const std::u16string& path) {
    size_t slash = path.find_last_of(u'/');
    if (slash == std::u16string::npos) return {u"", path};
    return {slash == 0 ? u"/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Holds one Id for the life of the object: a second operation on the same Id waits.
class QuarantineStore::ItemLock {
  public:
    ItemLock(QuarantineStore& store, std::u16string id) : store_(store), id_(std::move(id)) {
        std::unique_lock hold(store_.busyLock_);
        store_.busyChanged_.wait(hold, [&] { return !store_.busy_.contains(id_); });
        store_.busy_.insert(id_);
    }
    ~ItemLock() {
        {
            std::lock_guard hold(store_.busyLock_);
            store_.busy_.erase(id_);
        }
        store_.busyChanged_.notify_all();
    }
    ItemLock(const ItemLock&) = delete;
    ItemLock& operator=(const ItemLock&) = delete;

  private:
    QuarantineStore& store_;
    std::u16string id_;
};

QuarantineStore::QuarantineStore(ServiceDatabase& database, const std::u16string& folder,
                                 Options options)
    : database_(database), folder_(folder), options_(std::move(options)) {}

bool QuarantineStore::IsItemId(std::u16string_view id) { return IsQuarantineItemId(id); }

std::u16string QuarantineStore::ArchivePath(std::u16string_view id) const {
    return QuarantineArchivePath(folder_, id);
}

void QuarantineStore::Log(const std::string& line) const {
    if (options_.log) options_.log(line);
}

void QuarantineStore::Reach(Step step, const std::u16string& id) const {
    if (options_.checkpoint) options_.checkpoint(step, id);
}

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string InMiB(uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB) + " MB"; }

}  // namespace

bool QuarantineStore::Reserve(const std::u16string& id, uid_t owner, uint64_t bytes,
                              std::string& why) {
    const Budget budget = options_.budget ? options_.budget() : Budget{};
    std::map<std::u16string, uid_t> owners;
    for (auto& [item, uid] : database_.GetQuarantineOwners()) owners.emplace(std::move(item), uid);
    std::lock_guard hold(spaceLock_);
    uint64_t total = 0;
    uint64_t mine = 0;
    const std::string folder = Native(folder_);
    constexpr std::string_view kSuffix = "kqf.7z";
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (!name.ends_with(kSuffix)) continue;
            const std::u16string item = platform::FromUtf8(name.substr(0, name.size() - kSuffix.size()));
            struct stat st {};
            if (!IsItemId(item) || fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            total += static_cast<uint64_t>(st.st_size);
            auto found = owners.find(item);
            if (owner != 0 && found != owners.end() && found->second == owner) mine += st.st_size;
        }
        closedir(dir);
    }
    for (const auto& [item, space] : reserved_) {
        total += space.bytes;
        if (owner != 0 && space.owner == owner) mine += space.bytes;
    }
    if (bytes > budget.total - std::min(total, budget.total)) {
        why = "the quarantine holds " + InMiB(total) + " of its " + InMiB(budget.total);
        return false;
    }
    if (owner != 0 && bytes > budget.perUser - std::min(mine, budget.perUser)) {
        why = "uid " + std::to_string(owner) + " has " + InMiB(mine) + " of its " +
              InMiB(budget.perUser) + " share of the quarantine";
        return false;
    }
    reserved_[id] = Space{owner, bytes};
    return true;
}

void QuarantineStore::Release(const std::u16string& id) {
    std::lock_guard hold(spaceLock_);
    reserved_.erase(id);
}

bool PackedIdentity::HoldsContent(std::u16string_view judgedMd5) const {
    if (judgedMd5.empty()) return true;
    if (judgedMd5.size() != md5.size()) return false;
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? c - 32 : c; };
    for (size_t i = 0; i < md5.size(); ++i) {
        if (upper(judgedMd5[i]) != upper(md5[i])) return false;
    }
    return true;
}

std::optional<PackedIdentity> IdentifyOpenFile(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    PackedIdentity identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.modifiedNs = Nanoseconds(st.st_mtim);
    // A new open reads from the start, whoever moved fd's offset.
    UniqueFd fresh(open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    identity.md5 = Velnor::Service::ComputeMd5OfHandle(std::move(fresh)).value_or(std::u16string());
    return identity;
}

std::optional<PackedFile> QuarantineStore::Quarantine(
    const ::Quarantine& record, const std::optional<platform::UserIdentity>& user,
    std::optional<uid_t> owner, bool* overBudget) {
    // No symbolic link anywhere on the path: the file packed is the file named, as for its
    // deletion.
    UniqueFd file = OpenWithoutLinks(Native(record.Name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, user);
    if (!file) {
        Log("Quarantine of " + Native(record.Name) + " failed: " + Errno());
        return std::nullopt;
    }
    return QuarantineOpenFile(record, file.Get(), owner, overBudget);
}

std::optional<PackedFile> QuarantineStore::QuarantineOpenFile(const ::Quarantine& record, int file,
                                                              std::optional<uid_t> owner,
                                                              bool* overBudget) {
    if (!IsItemId(record.Id)) {
        Log("Quarantine refused: the item Id \"" + Native(record.Id) + "\" is not a GUID text");
        return std::nullopt;
    }
    ItemLock hold(*this, record.Id);
    const std::string folder = Native(folder_);
    const std::string archive = Native(ArchivePath(record.Id));
    const std::string temporary = folder + "/." + Native(QuarantineArchiveName(record.Id)) + ".tmp";
    const std::string source = Native(record.Name);
    const std::string failed = "Quarantine of " + source + " failed: ";

    // An archive is never replaced: the Id names another item already.
    if (Exists(archive)) {
        Log(failed + "its archive exists already");
        return std::nullopt;
    }
    struct stat before {};
    if (fstat(file, &before) != 0 || !S_ISREG(before.st_mode)) {
        Log(failed + "not a regular file");
        return std::nullopt;
    }
    std::optional<PackedIdentity> identified = IdentifyOpenFile(file);
    if (!identified) {
        Log(failed + "not a regular file");
        return std::nullopt;
    }
    const PackedIdentity& identity = *identified;
    // The content judged is the content packed: a file rewritten since the scan read it is
    // another file.
    if (!identity.HoldsContent(record.MD5Hash)) {
        Log(failed + "its content is no longer the one detected");
        return std::nullopt;
    }
    const uid_t counted = owner.value_or(before.st_uid);

    // The archive of a detected file is about its size: it holds data that compresses
    // poorly as often as not.
    std::string full;
    if (!Reserve(record.Id, counted, static_cast<uint64_t>(before.st_size), full)) {
        if (overBudget != nullptr) *overBudget = true;
        Log(failed + full + " (" + source + " takes " + InMiB(before.st_size) + ")");
        return std::nullopt;
    }
    struct Reservation {
        QuarantineStore& store;
        const std::u16string& id;
        ~Reservation() { store.Release(id); }
    } reservation{*this, record.Id};

    // The temporary name is ours alone; a leftover of a stopped run of this Id goes first.
    UniqueFd reserved(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!reserved && errno == EEXIST && unlink(temporary.c_str()) == 0) {
        reserved.Reset(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }
    if (!reserved) {
        Log(failed + "cannot create " + temporary + ": " + Errno());
        return std::nullopt;
    }
    reserved.Reset();
    auto discard = [&](const std::string& why) {
        unlink(temporary.c_str());
        Log(failed + why);
        return std::nullopt;
    };
    Reach(Step::Packing, record.Id);
    GiveBackArchiveMemory packing;
    // The file opened and identified is the one packed, even if another name stands at the
    // path by now.
    if (!SevenZipArchive::CompressOpenFile(file, record.Name, platform::FromUtf8(temporary),
                                           options_.archive)) {
        return discard("the archive could not be written");
    }
    if (!SyncPath(temporary, 0)) return discard("the archive could not be synced: " + Errno());
    struct stat after {};
    if (fstat(file, &after) != 0 || after.st_size != before.st_size ||
        Nanoseconds(after.st_mtim) != Nanoseconds(before.st_mtim) ||
        Nanoseconds(after.st_ctim) != Nanoseconds(before.st_ctim)) {
        return discard("the file changed while it was packed");
    }
    if (!SevenZipArchive::Test(platform::FromUtf8(temporary), options_.archive)) {
        return discard("the archive failed its test");
    }
    Reach(Step::Packed, record.Id);

    ::Quarantine row = record;
    row.MD5Hash = identity.md5;
    if (row.Size == 0) row.Size = before.st_size;
    if (row.Date == 0) row.Date = static_cast<int64_t>(std::time(nullptr));
    // The intent lets start-up finish this packing after a crash: it holds the row, its
    // owners and which file to delete.
    if (!WriteIntent(folder, record.Id, Intent{row, identity, counted, before.st_uid})) {
        return discard("the intent could not be written: " + Errno());
    }
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, archive.c_str(), RENAME_NOREPLACE) != 0) {
        std::string why = Errno();
        RemoveIntent(folder, record.Id);
        return discard("the archive could not be put in place: " + why);
    }
    SyncFolder(folder);
    Reach(Step::Renamed, record.Id);
    try {
        ServiceDatabase::WriteUnit unit(database_);
        ServiceDatabase::DeleteQuarantineEntry(row.Id, unit.GetConnection());
        ServiceDatabase::InsertQuarantineEntry(row, unit.GetConnection());
        if (counted != 0 || before.st_uid != 0) {
            ServiceDatabase::SetQuarantineOwner(row.Id, counted, before.st_uid, unit.GetConnection());
        }
    } catch (const std::exception& error) {
        // Without its row the archive is no quarantine: the original stays. The intent goes
        // first: an intent without its archive or a packing under way is an item deleted
        // while its original waited, whose original start-up deletes.
        RemoveIntent(folder, record.Id);
        unlink(archive.c_str());
        SyncFolder(folder);
        Log(failed + "its row could not be written: " + error.what());
        return std::nullopt;
    }
    Reach(Step::Recorded, record.Id);
    return PackedFile{record.Id, record.Name, identity};
}

bool QuarantineStore::RestoreInPlace(const ::Quarantine& row, uid_t requester,
                                     RestoreWatcher* watcher) {
    if (!IsItemId(row.Id)) {
        Log("Restore refused: the item Id \"" + Native(row.Id) + "\" is not a GUID text");
        return false;
    }
    ItemLock hold(*this, row.Id);
    return RestoreLocked(row.Id, {}, std::nullopt, requester, watcher);
}

bool QuarantineStore::Restore(const std::u16string& id, const std::u16string& folder,
                              const std::optional<platform::UserIdentity>& user,
                              RestoreWatcher* watcher) {
    if (!IsItemId(id)) {
        Log("Restore refused: the item Id \"" + Native(id) + "\" is not a GUID text");
        return false;
    }
    if (folder.empty()) {
        Log("Restore of " + Native(id) + " failed: no destination");
        return false;
    }
    ItemLock hold(*this, id);
    return RestoreLocked(id, folder, user, user ? user->uid : 0, watcher);
}

namespace {

// Copies the whole of one descriptor into another, from their current offsets.
bool CopyAll(int from, int to) {
    for (;;) {
        const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
        if (copied == 0) return true;
        if (copied > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        break;
    }
    std::vector<char> buffer(size_t{1} << 16);
    for (;;) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = write(to, buffer.data() + put, static_cast<size_t>(got - put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            put += n;
        }
    }
}

// Whether two regular files hold the same bytes (read from their starts, offsets kept).
bool SameContent(int a, int b) {
    struct stat first {};
    struct stat second {};
    if (fstat(a, &first) != 0 || fstat(b, &second) != 0 || !S_ISREG(second.st_mode) ||
        first.st_size != second.st_size) {
        return false;
    }
    std::vector<char> left(size_t{1} << 16), right(left.size());
    for (off_t at = 0; at < first.st_size;) {
        const ssize_t n = pread(a, left.data(), left.size(), at);
        if (n <= 0 || pread(b, right.data(), static_cast<size_t>(n), at) != n ||
            std::memcmp(left.data(), right.data(), static_cast<size_t>(n)) != 0) {
            return false;
        }
        at += n;
    }
    return true;
}

// Whose rights a restored file is put in place with, and who gets it.
struct Placement {
    // The folders are walked and made, and the file created, with this user's file-system
    // ids and groups (root: the service's own).
    platform::UserIdentity as;
    // The file is then given to the owner of the folder it was put in.
    bool toFolderOwner = false;
};

// The name the kernel gives the folder open as fd: from "/", without links, "." or ".."
// steps. Empty when it has none (a folder removed meanwhile, a name too long to give).
std::string NameOfOpenFolder(int fd) {
    std::string name(4096, '\0');
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name.data(),
                               name.size());
    if (n <= 0 || static_cast<size_t>(n) >= name.size()) return {};
    name.resize(static_cast<size_t>(n));
    if (name.front() != '/' || name.ends_with(" (deleted)")) return {};
    return name;
}

std::string InFolder(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// Puts the unpacked file `source` into destination as the new file `name`: the folder
// reached from "/" without following a link in any component and made where missing, the
// file created only where none is (one with the same bytes is taken as this item, already
// put back), with the unpacked file's permissions and modification time; all with the
// placement's rights. The watcher hears of the file (restoring, its path filled in) once the
// folder is open and before the file is made. On failure nothing is left at the
// destination; why says what failed.
bool PlaceFile(int source, const std::string& destination, const std::string& name,
               const Placement& placement, RestoreWatcher* watcher, RestoringFile restoring,
               std::string& why) {
    struct stat unpacked {};
    if (fstat(source, &unpacked) != 0 || !S_ISREG(unpacked.st_mode)) {
        why = "the unpacked file cannot be read";
        return false;
    }
    const std::string rights =
        "the file rights of uid " + std::to_string(placement.as.uid) + " cannot be taken";
    UniqueFd directory;
    struct stat owner {};
    int error = 0;
    if (!platform::RunAsUser(placement.as, [&] {
            directory = OpenFolderWithoutLinks(destination, true);
            error = errno;
            if (directory && fstat(directory.Get(), &owner) != 0) {
                error = errno;
                directory.Reset();
            }
        })) {
        why = rights;
        return false;
    }
    if (!directory) {
        why = destination + " cannot be opened: " +
              (error == ELOOP ? std::string("a symbolic link is on the way") : std::strerror(error));
        return false;
    }
    // Named as scans will name it: the folder as opened, whatever steps the request took.
    const std::string opened = NameOfOpenFolder(directory.Get());
    restoring.path = platform::FromUtf8(InFolder(opened.empty() ? destination : opened, name));
    if (watcher != nullptr && !watcher->Coming(restoring)) {
        why = "what the restored file needs could not be set up";
        return false;
    }
    bool placed = false;
    const auto place = [&] {
        UniqueFd file(openat(directory.Get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno == EEXIST) {
            // The same bytes there already are this item, put back by a restore that a
            // crash cut short before its archive went: done. Anything else stays untouched.
            UniqueFd there(openat(directory.Get(), name.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            placed = there && SameContent(source, there.Get());
            if (!placed) why = destination + "/" + name + " exists already";
            return;
        }
        if (!file) {
            why = "cannot create " + destination + "/" + name + ": " + Errno();
            return;
        }
        const timespec times[2] = {{0, UTIME_OMIT}, unpacked.st_mtim};
        if (!CopyAll(source, file.Get()) ||
            (placement.toFolderOwner && fchown(file.Get(), owner.st_uid, owner.st_gid) != 0) ||
            fchmod(file.Get(), unpacked.st_mode & 07777) != 0 ||
            futimens(file.Get(), times) != 0 || fsync(file.Get()) != 0 ||
            fsync(directory.Get()) != 0) {
            why = "the restored file cannot be written: " + Errno();
            unlinkat(directory.Get(), name.c_str(), 0);
            return;
        }
        placed = true;
    };
    if (!platform::RunAsUser(placement.as, place)) why = rights;
    if (!placed && watcher != nullptr) watcher->NotComing(restoring);
    return placed;
}

// A private folder inside the Quarantine folder that an item is unpacked into, removed
// with what it holds when the object ends.
class Scratch {
  public:
    explicit Scratch(std::string path) : path_(std::move(path)) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        made_ = mkdir(path_.c_str(), 0700) == 0;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    bool Made() const { return made_; }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    bool made_ = false;
};

}  // namespace

bool QuarantineStore::RestoreLocked(const std::u16string& id, const std::u16string& folder,
                                    const std::optional<platform::UserIdentity>& user,
                                    uid_t requester, RestoreWatcher* watcher) {
    const std::string archive = Native(ArchivePath(id));
    const std::string failed = "Restore of " + Native(id) + " failed: ";
    ::Quarantine row = database_.GetQuarantineById(id);
    if (row.Id.empty()) {
        Log(failed + "it has no row");
        return false;
    }
    const auto [home, name] = SplitName(row.Name);
    const bool inPlace = folder.empty();
    const std::string destination = Native(inPlace ? home : folder);
    if (destination.empty() || destination.front() != '/' || name.empty()) {
        Log(failed + "no absolute destination");
        return false;
    }
    // Whose rights it is put back with: in place its own owner's, so that whoever asks
    // gains nothing that owner did not have; elsewhere the asker's, who takes back only what
    // was its own.
    const uid_t fileOwner = database_.GetQuarantineFileOwner(id);
    Placement placement;
    if (inPlace) {
        placement.as = platform::IdentityOfUid(fileOwner);
    } else if (user && user->uid != 0) {
        if (fileOwner != user->uid) {
            Log("Restore of " + Native(id) + " refused: uid " + std::to_string(user->uid) +
                " did not own its file (uid " + std::to_string(fileOwner) + ")");
            return false;
        }
        placement.as = *user;
    } else {
        placement.toFolderOwner = true;
    }
    if (!Exists(archive)) {
        Log(failed + "its archive is missing");
        return false;
    }
    // Unpacked where only the service reaches, then put in place as a new file, so that
    // nothing is written at the destination but the one file, and nothing replaced.
    const std::string quarantine = Native(folder_);
    Scratch scratch(quarantine + "/." + Native(id) + ".restore.tmp");
    if (!scratch.Made()) {
        Log(failed + "no room to unpack it: " + Errno());
        return false;
    }
    GiveBackArchiveMemory unpacking;
    if (!SevenZipArchive::Extract(platform::FromUtf8(scratch.Path()), ArchivePath(id),
                                  options_.archive)) {
        Log(failed + "the archive could not be extracted");
        return false;
    }
    UniqueFd unpacked(open((scratch.Path() + "/" + Native(name)).c_str(),
                           O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string why = "the archive does not hold " + Native(name);
    // What comes back is told by the archive's data, read where only the service reaches.
    RestoringFile restoring;
    if (unpacked) {
        if (std::optional<PackedIdentity> content = IdentifyOpenFile(unpacked.Get())) {
            restoring.size = content->size;
            restoring.md5 = content->md5;
        }
    }
    if (!unpacked ||
        !PlaceFile(unpacked.Get(), destination, Native(name), placement, watcher, restoring, why)) {
        Log(failed + LogSafe(why));
        return false;
    }
    Reach(Step::Restoring, id);
    // A restored item is no longer waiting for its original to be deleted.
    RemoveIntent(quarantine, id);
    if (unlink(archive.c_str()) != 0) {
        Log(failed + "its archive cannot be removed: " + Errno());
        return false;
    }
    SyncFolder(quarantine);
    Reach(Step::Restored, id);
    {
        ServiceDatabase::WriteUnit unit(database_);
        ServiceDatabase::DeleteQuarantineEntry(id, unit.GetConnection());
    }
    Log("Restored " + Native(id) + " as " + LogSafe(destination + "/" + Native(name)) +
        (placement.toFolderOwner ? ", given to the folder's owner"
                                 : " with the rights of uid " + std::to_string(placement.as.uid)) +
        ", asked by uid " + std::to_string(requester));
    return true;
}

void QuarantineStore::Delete(const std::u16string& id) {
    if (IsItemId(id)) {
        ItemLock hold(*this, id);
        DeleteLocked(id);
        return;
    }
    // A row stored under another Id names no archive: only the row goes.
    Log("Quarantine item \"" + Native(id) + "\" is not a GUID text: only its row is deleted");
    ServiceDatabase::WriteUnit unit(database_);
    ServiceDatabase::DeleteQuarantineEntry(id, unit.GetConnection());
}

void QuarantineStore::DeleteLocked(const std::u16string& id) {
    // An intent stays: the item's original is still to be deleted, by the threat actions
    // now or by start-up after a crash, and the intent leaves with it.
    const std::string folder = Native(folder_);
    unlink(Native(ArchivePath(id)).c_str());
    SyncFolder(folder);
    ServiceDatabase::WriteUnit unit(database_);
    ServiceDatabase::DeleteQuarantineEntry(id, unit.GetConnection());
}

void QuarantineStore::DeleteAll() {
    // Every item there is: those recorded, those whose archive lies in the folder without a
    // row, and those an operation holds now (a packing under way is waited for, then its
    // archive and row go too). Items quarantined after this call began stay.
    std::set<std::u16string> ids;
    {
        std::lock_guard hold(busyLock_);
        ids = busy_;
    }
    for (const std::u16string& id : database_.GetQuarantineIds()) ids.insert(id);
    const std::u16string suffix =
        std::u16string(kQuarantineArchiveSuffix) + std::u16string(kQuarantineArchiveExtension);
    if (DIR* dir = opendir(Native(folder_).c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::u16string name = platform::FromUtf8(entry->d_name);
            if (name.size() > suffix.size() && name.ends_with(suffix)) {
                ids.insert(name.substr(0, name.size() - suffix.size()));
            }
        }
        closedir(dir);
    }
    for (const std::u16string& id : ids) Delete(id);
}

std::vector<PackedFile> QuarantineStore::Recover() {
    std::vector<PackedFile> pending;
    const std::string folder = Native(folder_);
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
        closedir(dir);
    }
    // The items whose packing stopped before its archive was renamed into place.
    std::set<std::string> packing;
    for (const std::string& name : names) {
        // Temporary archives and intents of runs that stopped before their rename.
        if (name.size() <= 5 || name.front() != '.' || !name.ends_with(".tmp")) continue;
        // Clients are served while this runs: a packing or restore begun since the start holds
        // its item, and what it still holds once it lets go is its own leftover.
        std::optional<ItemLock> hold;
        const std::u16string id = platform::FromUtf8(name.substr(1, kQuarantineItemIdLength));
        if (IsItemId(id)) hold.emplace(*this, id);
        if (!Exists(folder + "/" + name)) continue;
        packing.insert(name.substr(1, name.size() - 5));
        // A restore's scratch folder goes with what it holds.
        std::error_code ignored;
        std::filesystem::remove_all(folder + "/" + name, ignored);
        Log("Quarantine start-up removed the leftover " + name);
    }
    for (const std::string& name : names) {
        std::optional<std::u16string> id = IntentId(name);
        if (!id) continue;
        ItemLock hold(*this, *id);
        std::optional<Intent> intent = ReadIntent(folder, *id);
        const std::string archiveName = Native(QuarantineArchiveName(*id));
        const bool archived = Exists(folder + "/" + archiveName);
        if (!intent || !IsItemId(*id) || (!archived && packing.contains(archiveName))) {
            // The packing stopped before its archive was in place: the original stays.
            RemoveIntent(folder, *id);
            continue;
        }
        // Without its archive the item was deleted while its original waited: the original
        // goes all the same.
        if (archived && database_.GetQuarantineById(*id).Id.empty()) {
            ServiceDatabase::WriteUnit unit(database_);
            ServiceDatabase::InsertQuarantineEntry(intent->row, unit.GetConnection());
            // The item stays whose it was: listed to its owners, counted against its user.
            if (intent->owner != 0 || intent->fileOwner != 0) {
                ServiceDatabase::SetQuarantineOwner(*id, intent->owner, intent->fileOwner,
                                                    unit.GetConnection());
            }
            Log("Quarantine start-up recorded the item of " + Native(intent->row.Name));
        }
        pending.push_back(PackedFile{*id, intent->row.Name, intent->identity});
    }
    // An item listed without its archive: a restore (or a deletion) that stopped between
    // the archive's removal and its row's. The file is back (or was to go), and nothing is
    // left to restore: the row goes with its owners, as the restore would have taken it.
    for (const std::u16string& id : database_.GetQuarantineIds()) {
        if (!IsItemId(id)) continue;
        ItemLock hold(*this, id);
        if (Exists(Native(ArchivePath(id))) || database_.GetQuarantineById(id).Id.empty()) continue;
        {
            ServiceDatabase::WriteUnit unit(database_);
            ServiceDatabase::DeleteQuarantineEntry(id, unit.GetConnection());
        }
        Log("Quarantine start-up removed the item " + Native(id) +
            ": its archive is gone (a restore or deletion stopped before its row)");
    }
    SyncFolder(folder);
    return pending;
}

bool QuarantineStore::WhileOriginalPending(const std::u16string& id,
                                           const std::function<bool()>& removeOriginal) {
    if (!IsItemId(id)) return false;
    ItemLock hold(*this, id);
    const std::string folder = Native(folder_);
    if (!HasIntent(folder, id)) return false;
    if (!removeOriginal()) return true;
    if (RemoveIntent(folder, id)) SyncFolder(folder);
    return true;
}

}  // namespace Velnor::Protection
