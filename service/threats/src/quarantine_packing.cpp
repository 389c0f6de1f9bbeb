// Packing a detected file into its archive, and what identifies the file packed.
#include "velnor/threats/quarantine_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "velnor/reports/detection_log.h"
#include "velnor/seams/quarantine_archive.h"
#include "velnor/engine/hash_algorithm.h"
#include "file_removal.h"
#include "intent_file.h"

#include "quarantine_files.h"

namespace Velnor::Threats {

using namespace quarantine_files;

bool PackedIdentity::HoldsContent(std::u16string_view judgedMd5) const {
    if (judgedMd5.empty()) return true;
    if (judgedMd5.size() != md5.size()) return false;
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? c - 32 : c; };
    for (size_t i = 0; i < md5.size(); ++i) {
        if (upper(judgedMd5[i]) != upper(md5[i])) return false;
    }
    return true;
}

platform::FileIdentity PackedIdentity::File() const {
    return {uint64_t(device), uint64_t(inode), type, uint64_t(size), modifiedNs, changedNs, onOverlay};
}

std::optional<PackedIdentity> IdentifyOpenFile(Velnor::Engine::EngineLibrary& engine, int fd) {
    const std::optional<platform::FileIdentity> file = platform::IdentityOf(fd);
    if (!file || file->type != S_IFREG) return std::nullopt;
    PackedIdentity identity;
    identity.device = dev_t(file->device);
    identity.inode = ino_t(file->inode);
    identity.size = int64_t(file->size);
    identity.modifiedNs = file->modifiedNs;
    identity.changedNs = file->changedNs;
    identity.type = file->type;
    identity.onOverlay = file->onOverlay;
    // Read from the start with pread, whoever moved fd's offset.
    identity.md5 = Velnor::Service::ComputeMd5OfOpenFile(engine, fd).value_or(std::u16string());
    return identity;
}

std::optional<PackedFile> QuarantineStore::Quarantine(
    const ::Quarantine& record, const std::optional<platform::UserIdentity>& user,
    std::optional<uid_t> owner, bool* overBudget,
    const std::function<void(std::string_view)>& log) {
    // No symbolic link anywhere on the path: the file packed is the file named, as for its
    // deletion.
    UniqueFd file = OpenWithoutLinks(Native(record.Name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, user);
    if (!file) {
        Log(log, "Quarantine of " + Native(record.Name) + " failed: " + Errno());
        return std::nullopt;
    }
    return QuarantineOpenFile(record, file.Get(), owner, overBudget, log);
}

std::optional<PackedFile> QuarantineStore::QuarantineOpenFile(
    const ::Quarantine& record, int file, std::optional<uid_t> owner, bool* overBudget,
    const std::function<void(std::string_view)>& log) {
    if (!IsItemId(record.Id)) {
        Log(log,
            "Quarantine refused: the item Id \"" + Native(record.Id) + "\" is not a GUID text");
        return std::nullopt;
    }
    ItemLock hold(*this, record.Id);
    const std::string folder = Native(folder_);
    const std::string archive = Native(ArchivePath(record.Id));
    const std::string temporary =
        folder + "/." + Native(Seams::QuarantineArchiveName(record.Id)) + ".tmp";
    const std::string source = Native(record.Name);
    const std::string failed = "Quarantine of " + source + " failed: ";

    // An archive is never replaced: the Id names another item already.
    if (Exists(archive)) {
        Log(log, failed + "its archive exists already");
        return std::nullopt;
    }
    struct stat before {};
    if (fstat(file, &before) != 0 || !S_ISREG(before.st_mode)) {
        Log(log, failed + "not a regular file");
        return std::nullopt;
    }
    std::optional<PackedIdentity> identified = IdentifyOpenFile(engine_, file);
    if (!identified) {
        Log(log, failed + "not a regular file");
        return std::nullopt;
    }
    const PackedIdentity& identity = *identified;
    // The content judged is the content packed: a file rewritten since the scan read it is
    // another file.
    if (!identity.HoldsContent(record.MD5Hash)) {
        Log(log, failed + "its content is no longer the one detected");
        return std::nullopt;
    }
    const uid_t counted = owner.value_or(before.st_uid);

    // The archive of a detected file is about its size: it holds data that compresses
    // poorly as often as not.
    std::string full;
    if (!Reserve(record.Id, counted, static_cast<uint64_t>(before.st_size), full)) {
        if (overBudget != nullptr) *overBudget = true;
        Log(log, failed + full + " (" + source + " takes " + InMiB(before.st_size) + ")");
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
        Log(log, failed + "cannot create " + temporary + ": " + Errno());
        return std::nullopt;
    }
    reserved.Reset();
    auto discard = [&](const std::string& why) {
        unlink(temporary.c_str());
        Log(log, failed + why);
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
        Database::ServiceDatabase::WriteUnit unit(database_);
        Database::ServiceDatabase::DeleteQuarantineEntry(row.Id, unit.GetConnection());
        Database::ServiceDatabase::InsertQuarantineEntry(row, unit.GetConnection());
        if (counted != 0 || before.st_uid != 0) {
            Database::ServiceDatabase::SetQuarantineOwner(row.Id, counted, before.st_uid,
                                                          unit.GetConnection());
        }
    } catch (const std::exception& error) {
        // Without its row the archive is no quarantine: the original stays. The intent goes
        // first: an intent without its archive or a packing under way is an item deleted
        // while its original waited, whose original start-up deletes.
        RemoveIntent(folder, record.Id);
        unlink(archive.c_str());
        SyncFolder(folder);
        Log(log, failed + "its row could not be written: " + error.what());
        return std::nullopt;
    }
    Reach(Step::Recorded, record.Id);
    return PackedFile{record.Id, record.Name, identity};
}

}  // namespace Velnor::Threats
