#include "velnor/requests/records_component.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <optional>

#include "kestrin/guid.h"
#include "velnor/volumes/volume.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/user_files.h"
#include "velnor/seams/quarantine_archive.h"
#include "velnor/engine/hash_algorithm.h"

namespace Velnor::Requests {

using Velnor::Seams::AnalysisRequester;
using Velnor::Seams::DataPaths;
using Velnor::Seams::EventSink;
using Velnor::Seams::FileRequester;
using Velnor::Seams::IsQuarantineItemId;
using Velnor::Seams::ProtectionOperations;

namespace {

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Who named the files of a request: root acts with every right, anyone else (an
// administrator too) only with its own.
FileRequester RequesterOf(const RequestCall& call) { return {call.peer.Uid, call.peer.Gid}; }

// A path a client names, opened with the client's rights and without following a link in
// any of its components: what the service learns of it is what the client could learn.
platform::UniqueFd OpenAsPeer(const RequestCall& call, const std::u16string& path, int flags) {
    return platform::OpenAsUserWithoutLinks(platform::ToUtf8(path), flags,
                                            call.rights.user);
}

constexpr int kReadFile = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// The status of what a client's path names, as the client sees it; nothing when the client
// cannot reach it.
std::optional<struct stat> StatusAsPeer(const RequestCall& call, const std::u16string& path) {
    platform::UniqueFd named = OpenAsPeer(call, path, O_PATH);
    struct stat info {};
    if (!named || fstat(named.Get(), &info) != 0) return std::nullopt;
    return info;
}

// The content of a regular file a client names, read with the client's rights: its MD5 and
// its size, both from the one descriptor.
struct Content {
    std::u16string md5;
    int64_t size = 0;
};
std::optional<Content> ContentAsPeer(Velnor::Engine::EngineLibrary& engine, const RequestCall& call,
                                     const std::u16string& path) {
    platform::UniqueFd file = OpenAsPeer(call, path, kReadFile);
    struct stat info {};
    if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::optional<std::u16string> md5 = Velnor::Service::ComputeMd5OfHandle(engine, std::move(file));
    if (!md5) return std::nullopt;
    return Content{std::move(*md5), static_cast<int64_t>(info.st_size)};
}

// The MD5 of a file a client names; empty when the client may not read it.
std::u16string Md5AsPeer(Velnor::Engine::EngineLibrary& engine, const RequestCall& call,
                         const std::u16string& path) {
    std::optional<Content> content = ContentAsPeer(engine, call, path);
    return content ? std::move(content->md5) : std::u16string();
}

// The length of a file a client submits, as the client could read it; 0 when it cannot.
int64_t SizeAsPeer(const RequestCall& call, const std::u16string& path) {
    platform::UniqueFd file = OpenAsPeer(call, path, kReadFile);
    struct stat info {};
    if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<int64_t>(info.st_size);
}

// The submission types that send a file's content.
bool SubmitsFile(int32_t analysisType) { return analysisType == 1 || analysisType == 3; }

std::u16string WithFolderSeparator(std::u16string path) {
    const char16_t separator = !path.empty() && path.front() == u'/' ? u'/' : u'\\';
    if (!path.empty() && path.back() != separator) path += separator;
    return path;
}

}  // namespace

RecordsComponent::RecordsComponent(Velnor::Database::ServiceDatabase& database,
                                   const DataPaths& paths, EventSink& events,
                                   Velnor::Engine::EngineLibrary& engine,
                                   ProtectionOperations& protection, ListPublishers& lists)
    : database_(database),
      paths_(paths),
      events_(events),
      engine_(engine),
      protection_(protection),
      lists_(lists) {}

void RecordsComponent::LoadExclusions() { protection_.ExclusionsChanged(); }

void RecordsComponent::LoadRemovableDiskWhiteList() {
    std::vector<RemovableDiskWhiteListData> rows = database_.GetRemovableDiskWhiteList();
    std::lock_guard hold(removableDisksLock_);
    removableDisks_ = std::move(rows);
}

void RecordsComponent::ForgetCloudVerdicts() {
    protection_.ForgetCloudVerdicts();
    database_.DeleteAllSuspiciousFiles();
}

std::vector<RemovableDiskWhiteListData> RecordsComponent::RemovableDisks() const {
    std::lock_guard hold(removableDisksLock_);
    return removableDisks_;
}

std::u16string RecordsComponent::QuarantineArchivePath(const std::u16string& id) const {
    return Velnor::Seams::QuarantineArchivePath(paths_.quarantineFolder, id);
}

// ---- Quarantine ------------------------------------------------------------------------------

SerializedObject RecordsComponent::RestoreQuarantineItems(const RequestCall& call,
                                                          const ServiceIdListActionRequest& arg) {
    RestoreInPlace(call, arg, false);
    return {};
}

SerializedObject RecordsComponent::RestoreQuarantineItemsEx(
    const RequestCall& call, const ServiceIdListActionRequest& arg) {
    RestoreInPlace(call, arg, true);
    return {};
}

void RecordsComponent::RestoreInPlace(const RequestCall& call, const ServiceIdListActionRequest& arg,
                                      bool secondVariant) {
    lists_.Halt(PagedList::Quarantine);
    bool found = false;
    for (const std::u16string& id : arg.Ids) found = found || !database_.GetQuarantineById(id).Id.empty();
    // The protection side restores and stores the exclusions of the items it restored.
    protection_.RestoreQuarantineItems(arg.Ids, secondVariant, RequesterOf(call));
    if (arg.RefreshList && (found || !secondVariant)) lists_.Wake(PagedList::Quarantine, call.peer);
}

SerializedObject RecordsComponent::RestoreQuarantineItemToLocation(
    const RequestCall& call, const ServiceQuarantineRestoreLocationRequest& arg) {
    // Every item restored gets its exclusion whatever the flag says: a client sends a long
    // list in several requests and asks for the list with the last one alone, and a file
    // restored without one would be taken again by the next scan or open.
    bool restored = false;
    for (const std::u16string& id : arg.Ids) {
        if (database_.GetQuarantineById(id).Id.empty()) continue;
        if (protection_.RestoreQuarantineItem(id, arg.Location, RequesterOf(call))) restored = true;
    }
    if (restored && arg.RefreshList) lists_.Wake(PagedList::Quarantine, call.peer);
    return {};
}

SerializedObject RecordsComponent::DeleteQuarantineItems(const RequestCall& call,
                                                         const ServiceIdListActionRequest& arg) {
    lists_.Halt(PagedList::Quarantine);
    bool deleted = false;
    for (const std::u16string& id : arg.Ids) {
        if (database_.GetQuarantineById(id).Id.empty()) continue;
        protection_.DeleteQuarantineItem(id);
        deleted = true;
    }
    if (deleted && arg.RefreshList) lists_.Wake(PagedList::Quarantine, call.peer);
    return {};
}

SerializedObject RecordsComponent::DeleteAllQuarantine(const RequestCall& call) {
    lists_.Halt(PagedList::Quarantine);
    // Item by item through the store, so that a packing under way is waited for and an
    // original still waiting to be deleted goes all the same.
    protection_.DeleteAllQuarantineItems();
    lists_.Wake(PagedList::Quarantine, call.peer);
    return {};
}

SerializedObject RecordsComponent::QuarantineFiles(const RequestCall& call,
                                                   const ServiceQuarantineData& arg) {
    // Each row is written by the protection side once its archive is in place: a file that
    // could not be packed gets none.
    for (const Quarantine& record : arg.Items) {
        protection_.QuarantineFile(0, record, 0, true, RequesterOf(call));
    }
    if (arg.RefreshList) lists_.Wake(PagedList::Quarantine, call.peer);
    return {};
}

// ---- Analysis --------------------------------------------------------------------------------

void RecordsComponent::Submit(const ServiceSendToAnalysisRequest& analysis,
                              const AnalysisRequester& requester) {
    ServiceSendAnalysisStatusResponse status;
    status.Id = analysis.Id;
    status.AnalysisStatus = 1;
    events_.Broadcast(ServiceEvent::MakeSendAnalysisStatus(status));
    protection_.SubmitAnalysis(analysis, requester);
}

SerializedObject RecordsComponent::SendQuarantineItemsToAnalysis(
    const RequestCall& call, const ServiceIdListActionRequest& arg) {
    bool found = false;
    for (const std::u16string& id : arg.Ids) {
        Quarantine row = database_.GetQuarantineById(id);
        // A row stored under an Id that is no GUID text has no archive to send.
        if (!row.Id.empty() && IsQuarantineItemId(row.Id)) {
            found = true;
            ServiceSendToAnalysisRequest analysis;
            analysis.Id = row.Id;
            analysis.Source = QuarantineArchivePath(row.Id);
            analysis.FileName = row.Name.empty() ? analysis.Source : row.Name;
            analysis.AnalysisType = 1;
            analysis.Size = row.Size;
            analysis.Date = row.Date;
            database_.AddAnalysis(analysis);
            // The archive is the service's own file: the service reads it.
            Submit(analysis, AnalysisRequester{});
        }
        if (found && arg.RefreshList) lists_.Wake(PagedList::Quarantine, call.peer);
    }
    return {};
}

SerializedObject RecordsComponent::SendToAnalysis(const RequestCall& call,
                                                  const ServiceSendToAnalysisRequest& arg) {
    ServiceSendToAnalysisRequest analysis = arg;
    analysis.Id = Kestrin::Guid::NewGuidString();
    // A file is read with the rights of the user who asked, unless it is the service's own
    // quarantine archive.
    AnalysisRequester requester{call.peer.Uid, call.peer.Gid};
    // The size listed is the one the requester could read; whatever the client sent, and
    // whatever root would read there, are not told.
    analysis.Size = SubmitsFile(analysis.AnalysisType) ? SizeAsPeer(call, analysis.FileName) : 0;
    if (analysis.IsQuarantineItem) {
        Quarantine row = database_.GetQuarantineByName(analysis.FileName);
        if (!row.Name.empty() && IsQuarantineItemId(row.Id)) {
            analysis.FileName = QuarantineArchivePath(row.Id);
            analysis.Size = row.Size;
            requester = AnalysisRequester{};
        }
    }
    database_.AddAnalysis(analysis);
    Submit(analysis, requester);
    lists_.PublishAnalysisList(call.peer);
    return {};
}

// ---- Exclusions ------------------------------------------------------------------------------

SerializedObject RecordsComponent::AddWhiteListEntries(const RequestCall& call,
                                                       const ServiceWhiteListData& arg) {
    std::lock_guard adding(addExclusionsLock_);
    std::vector<std::u16string> stored;
    for (const WhiteListData& entry : database_.GetWhiteList()) stored.push_back(entry.FileName);
    for (WhiteListData entry : arg.Items) {
        // Looked at with the client's own rights: an entry tells nothing of a folder the
        // client could not look into (a folder there gets its separator only when the
        // client can see it is one).
        const std::optional<struct stat> named = StatusAsPeer(call, entry.FileName);
        entry.Kind = kExclusionOfPath;
        entry.MD5Hash.clear();
        if (named && S_ISDIR(named->st_mode)) {
            entry.FileName = WithFolderSeparator(entry.FileName);
        } else if (std::optional<Content> content = ContentAsPeer(engine_, call, entry.FileName)) {
            // The content this row also excludes anywhere is the one read here, its size
            // included: a size the client sent would decide which files match.
            entry.MD5Hash = std::move(content->md5);
            entry.Size = content->size;
        } else {
            // Not a file the client can read: the row excludes its path alone, and no size
            // is kept for a content it does not name.
            entry.Size = 0;
        }
        // The list names each path once.
        if (std::find(stored.begin(), stored.end(), entry.FileName) != stored.end()) continue;
        stored.push_back(entry.FileName);
        database_.AddWhiteListEntry(entry);
        protection_.ExclusionsChanged();
    }
    if (arg.RefreshList) lists_.PublishWhiteList(call.peer);
    return {};
}

SerializedObject RecordsComponent::WhiteListEntryAction(const RequestCall& call,
                                                        const ServiceDoActionsWithIdRequest& arg) {
    if (arg.Id == 0) return {};
    std::u16string removed;
    for (const WhiteListData& row : database_.GetWhiteList()) {
        if (row.Id == arg.Id) removed = row.FileName;
    }
    database_.RemoveWhiteListEntry(arg.Id);
    protection_.ExclusionsChanged();
    // The file's verdict was given while it was excluded: it is judged afresh.
    if (!removed.empty()) protection_.RemoveFromScanCache(removed);
    lists_.PublishWhiteList(call.peer);
    return {};
}

SerializedObject RecordsComponent::WhiteListPathAction(const RequestCall& call,
                                                       const ServiceDoActionsWithIdRequest& arg) {
    if (arg.Id == 0) return {};
    WhiteListData exclusion;
    for (const WhiteListData& row : database_.GetAllWhiteList()) {
        if (row.Id == arg.Id) exclusion = row;
    }
    if (exclusion.Id == 0) return {};
    database_.RemoveWhiteListEntry(exclusion.Id);
    protection_.ExclusionsChanged();
    QuarantineWhiteListedFile(call, exclusion);
    lists_.PublishWhiteList(call.peer);
    return {};
}

void RecordsComponent::QuarantineWhiteListedFile(const RequestCall& call,
                                                 const WhiteListData& exclusion) {
    Quarantine record;
    record.Id = Kestrin::Guid::NewGuidString();
    record.Name = exclusion.FileName;
    record.Reason = u"Undefined";
    record.Date = NowSeconds();
    record.Size = exclusion.Size;
    record.IsSigned = true;
    record.MD5Hash = exclusion.MD5Hash.empty() ? Md5AsPeer(engine_, call, exclusion.FileName) : exclusion.MD5Hash;
    protection_.QuarantineFile(0, record, 0, false, RequesterOf(call));
    protection_.RemoveFromScanCache(exclusion.FileName);
}

// ---- Removable-disk whitelist ----------------------------------------------------------------

SerializedObject RecordsComponent::GetRemovableDiskWhiteList(const RequestCall&) {
    ServiceGetRemovableDiskWhiteListResponse list;
    list.Items = RemovableDisks();
    return ServiceResponse::Make<ServiceResponseKind::RemovableDiskWhiteList>(list);
}

SerializedObject RecordsComponent::DeleteRemovableDiskWhiteListEntry(
    const RequestCall& call, const ServiceDoActionsWithIdRequest& arg) {
    if (arg.Id != 0) {
        {
            Velnor::Database::ServiceDatabase::WriteUnit unit(database_);
            Velnor::Database::ServiceDatabase::DeleteRemovableDiskWhiteListEntry(
                arg.Id, unit.GetConnection());
        }
        LoadRemovableDiskWhiteList();
    }
    return GetRemovableDiskWhiteList(call);
}

SerializedObject RecordsComponent::SetRemovableDiskWhiteList(
    const RequestCall&, const ServiceSetRemovableDiskWhiteListRequest& arg) {
    std::vector<RemovableDiskWhiteListData> entries = arg.Items;
    for (RemovableDiskWhiteListData& entry : entries) {
        if (!entry.SerialNumber.empty()) continue;
        Kestrin::IO::VolumeInfo volume(entry.VolumeGuidPath);
        uint32_t serial = volume.informationRead ? volume.serialNumber : 0;
        entry.SerialNumber = platform::FromUtf8(std::to_string(serial));
    }
    {
        Velnor::Database::ServiceDatabase::WriteUnit unit(database_);
        for (const RemovableDiskWhiteListData& entry : entries) {
            Velnor::Database::ServiceDatabase::AddRemovableDiskWhiteListEntry(entry,
                                                                              unit.GetConnection());
        }
    }
    LoadRemovableDiskWhiteList();
    ServiceGetRemovableDiskWhiteListEventArguments list;
    list.Items = RemovableDisks();
    events_.Broadcast(ServiceEvent::Make<ServiceEventKind::RemovableDiskWhiteList>(list));
    return {};
}

}  // namespace Velnor::Requests
