#include "velnor/host/dispatcher.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>

#include "kestrin/encoding.h"
#include "kestrin/format.h"
#include "kestrin/guid.h"
#include "kestrin/io/file.h"
#include "kestrin/io/path.h"
#include "kestrin/io/volume.h"
#include "kestrin/string_util.h"
#include "platform/text.h"
#include "velnor/host/event_log.h"
#include "velnor/host/protection_timer.h"
#include "velnor/host/service_context.h"
#include "velnor/service/hash_algorithm.h"

namespace {

using Kestrin::Concurrency::ManualResetEvent;
using Kestrin::Concurrency::WaitHandle;
using Kind = ServiceRequestKind;

constexpr size_t kRowsPerEvent = 5;
constexpr size_t kDetailRowsPerEvent = 3;
constexpr std::u16string_view kDefaultAdminGroup = u"velnor";
// The status texts shred and wipe jobs are recorded with; clients show them as they are.
constexpr std::u16string_view kShredQueuedStatus =
    u"S\u00C4\u00B1raya al\u00C4\u00B1nd\u00C4\u00B1";
constexpr std::u16string_view kWipeRunningStatus = u"Bo\u00C5\u0178 Alanlar Siliniyor";

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::u16string Md5OrEmpty(const std::u16string& path) {
    return Velnor::Service::ComputeFileMd5(path).value_or(std::u16string());
}

// Sends the rows as events of `per` rows while `running` holds; the first event carries
// firstPending, which is then cleared.
template <ServiceEventKind K, class Row, class Send>
void SendBatches(const std::vector<Row>& rows, size_t per, const std::atomic<bool>& running,
                 bool& firstPending, const Send& send) {
    using Page = typename EventArgument<K>::type;
    for (size_t at = 0; at < rows.size() && running; at += per) {
        Page page;
        page.Items.assign(rows.begin() + at, rows.begin() + std::min(rows.size(), at + per));
        page.IsLastPage = false;
        page.IsFirstPage = firstPending;
        firstPending = false;
        send(ServiceEvent::Make<K>(page));
    }
}

// One run of a paged list: database pages of 1000 rows, each cut into events, until a page
// comes back empty, which is announced by one closing event without rows. Clearing
// `running` ends the run at the next batch without the closing event.
template <ServiceEventKind K, class Read, class Send>
void RunPages(const Read& read, size_t per, const std::atomic<bool>& running, const Send& send) {
    using Page = typename EventArgument<K>::type;
    int32_t offset = 0;
    bool firstPending = true;
    while (running) {
        auto rows = read(offset);
        if (rows.empty()) {
            Page closing;
            closing.IsLastPage = true;
            closing.IsFirstPage = offset == 0;
            send(ServiceEvent::Make<K>(closing));
            return;
        }
        SendBatches<K>(rows, per, running, firstPending, send);
        offset += ServiceDatabase::kPageSize;
    }
}

std::u16string WithFolderSeparator(std::u16string path) {
    const char16_t separator = !path.empty() && path.front() == u'/' ? u'/' : u'\\';
    if (!path.empty() && path.back() != separator) path += separator;
    return path;
}

}  // namespace

// ---- Publisher: one thread that sends a paged list each time it is woken -------------------

class RequestDispatcher::Publisher {
  public:
    using Run = std::function<void(const std::atomic<bool>& running)>;

    Publisher(std::string name, Run run, Logger log)
        : name_(std::move(name)),
          run_(std::move(run)),
          log_(std::move(log)),
          thread_([this] { Loop(); }) {}
    ~Publisher() {
        running.store(false);
        stop_.Set();
        thread_.join();
    }

    void Wake() { wake_.Set(); }
    // Ends the current run at its next batch; the request side clears it.
    void Halt() { running.exchange(false); }

    std::atomic<bool> running{false};

  private:
    void Loop() {
        const std::vector<WaitHandle> waits{wake_, stop_};
        for (;;) {
            int which = WaitHandle::WaitAny(waits);
            if (which == 1) return;
            if (which != 0) continue;  // a failed wait is tried again
            running.exchange(true);
            wake_.Reset();
            try {
                run_(running);
            } catch (const std::exception& error) {
                log_(name_ + " list not sent: " + error.what());
            }
        }
    }

    std::string name_;
    Run run_;
    Logger log_;
    ManualResetEvent wake_;
    ManualResetEvent stop_;
    std::thread thread_;
};

// ---- Timer: the pending re-enable of one protection switch ---------------------------------

class RequestDispatcher::Timer {
  public:
    ~Timer() {
        stop_.Set();
        std::lock_guard hold(slotLock_);
        if (thread_.joinable()) thread_.join();
    }

    // Wakes a pending timer (which then turns its switch on).
    void Wake() { event_.Set(); }

    // Wakes and joins the pending timer, then starts one that calls onEnd after `wait` or
    // when woken; one start at a time.
    void Start(std::chrono::milliseconds wait, std::function<void()> onEnd) {
        std::lock_guard hold(slotLock_);
        event_.Set();
        if (thread_.joinable()) thread_.join();
        // Reset here, before the new thread exists: a wake from now on ends the new wait.
        event_.Reset();
        thread_ = std::thread([this, wait, onEnd = std::move(onEnd)] {
            int which = WaitHandle::WaitAny({event_, stop_}, wait);
            if (which == 1) return;  // the service is going down
            onEnd();
        });
    }

  private:
    std::mutex slotLock_;
    ManualResetEvent event_;
    ManualResetEvent stop_;
    std::thread thread_;
};

// ---- Construction --------------------------------------------------------------------------

RequestDispatcher::RequestDispatcher(ServiceContext& context, Options options)
    : context_(context), options_(std::move(options)) {
    if (!options_.log) options_.log = [](std::string_view line) { WriteServiceEventLog(line); };
    if (!options_.broadcast) {
        options_.broadcast = [&context](const SerializedObject& event) {
            context.pipeServer.Broadcast(event);
        };
    }
    if (!options_.protection) options_.protection = MakeBasicProtectionOperations(context);
    scanWorker_.store(options_.scanWorker);
    adminGroup_ = options_.adminGroup;
    if (adminGroup_.empty()) {
        std::u16string group(kDefaultAdminGroup);
        try {
            for (const GlobalSetting& row : context_.database.GetGlobalSettings()) {
                if (row.Key == u"adminGroup" && !row.Value.empty()) group = row.Value;
            }
        } catch (const std::exception& error) {
            Log(std::string("Admin group setting not read: ") + error.what());
        }
        adminGroup_ = platform::ToUtf8(group);
    }

    ServiceDatabase& db = context_.database;
    auto send = [this](const SerializedObject& event) { Broadcast(event); };
    quarantinePublisher_ = std::make_unique<Publisher>(
        "Quarantine",
        [&db, send](const std::atomic<bool>& running) {
            RunPages<ServiceEventKind::QuarantinePage>(
                [&db](int32_t offset) { return db.GetQuarantinePage(offset); }, kRowsPerEvent,
                running, send);
        },
        options_.log);
    scanLogPublisher_ = std::make_unique<Publisher>(
        "Scan log",
        [&db, send](const std::atomic<bool>& running) {
            RunPages<ServiceEventKind::ScanLogsPage>(
                [&db](int32_t offset) { return db.GetScanLogsPage(offset); }, kRowsPerEvent,
                running, send);
        },
        options_.log);
    scanLogDetailsPublisher_ = std::make_unique<Publisher>(
        "Scan log details",
        [this, &db, send](const std::atomic<bool>& running) {
            int64_t taskId = scanLogDetailsTaskId_.load();
            RunPages<ServiceEventKind::ScanLogDetailsPage>(
                [&db, taskId](int32_t offset) {
                    return db.GetScanLogDetailsByTask(taskId, offset);
                },
                kDetailRowsPerEvent, running, send);
        },
        options_.log);
    webThreatPublisher_ = std::make_unique<Publisher>(
        "Web threat",
        [&db, send](const std::atomic<bool>& running) {
            RunPages<ServiceEventKind::WebThreatsPage>(
                [&db](int32_t offset) { return db.GetNetFilterLogsPage(offset); }, kRowsPerEvent,
                running, send);
        },
        options_.log);
    statusReports_ = std::make_unique<Kestrin::Concurrency::SerialTaskQueue<int>>(
        [this](int) { context_.ReportProtectionStatus(); });
    statusReports_->Start();
    realTimeTimer_ = std::make_unique<Timer>();
    webTimer_ = std::make_unique<Timer>();
    mailTimer_ = std::make_unique<Timer>();

    try {
        LoadTimerDuties();
        LoadRemovableDiskWhiteList();
    } catch (const std::exception& error) {
        Log(std::string("Stored lists not loaded: ") + error.what());
    }
}

RequestDispatcher::~RequestDispatcher() {
    // Timers first: their ends switch protection on and report it.
    realTimeTimer_.reset();
    webTimer_.reset();
    mailTimer_.reset();
    statusReports_.reset();
    quarantinePublisher_.reset();
    scanLogPublisher_.reset();
    scanLogDetailsPublisher_.reset();
    webThreatPublisher_.reset();
}

void RequestDispatcher::Broadcast(const SerializedObject& event) const {
    options_.broadcast(event);
}

void RequestDispatcher::Log(std::string_view line) const { options_.log(line); }

// ---- Access ---------------------------------------------------------------------------------

bool RequestDispatcher::IsAdministrator(const Kestrin::PeerCredentials& peer) const {
    if (peer.Uid == 0) return true;
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(adminGroup_.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    const gid_t admin = found->gr_gid;
    if (peer.Gid == admin) return true;
    passwd user{};
    passwd* who = nullptr;
    std::vector<char> userBuffer(16384);
    if (getpwuid_r(peer.Uid, &user, userBuffer.data(), userBuffer.size(), &who) != 0 ||
        who == nullptr) {
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(count);
    if (getgrouplist(who->pw_name, who->pw_gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (getgrouplist(who->pw_name, who->pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(count);
    return std::find(groups.begin(), groups.end(), admin) != groups.end();
}

bool RequestDispatcher::MayRequest(const Kestrin::PeerCredentials& peer,
                                   const ServiceRequest& request) const {
    switch (AccessOf(request.Kind)) {
        case RequestAccess::Open:
            return true;
        case RequestAccess::Privileged:
            return IsAdministrator(peer);
        case RequestAccess::TaskOwnerOrPrivileged:
            if (auto manage = request.ArgumentAs<ServiceManageScanTaskRequest>()) {
                auto task = tasks_.FindRunningTask(static_cast<uint64_t>(manage->TaskId));
                if (task && task->Owner == peer.Uid) return true;
            }
            return IsAdministrator(peer);
    }
    return false;
}

// ---- Dispatch -------------------------------------------------------------------------------

SerializedObject RequestDispatcher::Dispatch(const Kestrin::PeerCredentials& peer,
                                             const SerializedObject& message) {
    int32_t kind = 0;
    try {
        ServiceRequest request(message);
        kind = static_cast<int32_t>(request.Kind);
        if (!MayRequest(peer, request)) {
            Log(Kestrin::FormatA("Request %d refused: uid %d is not an administrator", kind,
                                 static_cast<int>(peer.Uid)));
            return {};
        }
        return Handle(peer, request);
    } catch (const std::exception& error) {
        Log(Kestrin::FormatA("Request %d failed: %s", kind, error.what()));
    } catch (...) {
        Log(Kestrin::FormatA("Request %d failed", kind));
    }
    return {};
}

SerializedObject RequestDispatcher::Handle(const Kestrin::PeerCredentials& peer,
                                           const ServiceRequest& request) {
    ServiceContext& c = context_;
    ServiceDatabase& db = c.database;
    ProtectionOperations& protection = *options_.protection;
    auto simple = [](ServiceResponseKind kind) { return ServiceResponse::MakeSimple(kind); };
    auto event = [this](ServiceEventKind kind) { Broadcast(ServiceEvent::MakeSimple(kind)); };
    auto scanTask = [](uint64_t id) {
        ServiceScanTaskResponse response;
        response.TaskId = static_cast<int64_t>(id);
        return ServiceResponse::Make<ServiceResponseKind::ScanTask>(response);
    };
    // The argument a kind carries; a request without it is answered empty and changes nothing.
#define ARGUMENT(Class)                     \
    auto arg = request.ArgumentAs<Class>(); \
    if (!arg) return {};

    switch (request.Kind) {
        // ---- Scan tasks ----------------------------------------------------------------
        case Kind::ScanFiles: {
            ARGUMENT(ServiceScanFilesRequest)
            return scanTask(StartScan(peer, ScanTypeCustom, arg->Paths, arg->TaskName));
        }
        case Kind::ScanRemovableDrives: {
            ARGUMENT(ServiceScanFilesRequest)
            std::vector<std::u16string> paths = arg->Paths;
            if (paths.empty()) {
                for (const LogicalDriveInfo& drive : protection.EnumerateDrives(2, false)) {
                    paths.push_back(drive.RootPath);
                }
            }
            return scanTask(StartScan(peer, ScanTypeRemovableDrives, paths, arg->TaskName));
        }
        case Kind::QuickScan:
            return scanTask(StartScan(peer, ScanTypeQuick, {}, {}));
        case Kind::FullScan:
            return scanTask(StartScan(peer, ScanTypeFull, {}, {}));
        case Kind::PauseResumeScanTask: {
            ARGUMENT(ServiceManageScanTaskRequest)
            uint64_t id = static_cast<uint64_t>(arg->TaskId);
            if (!tasks_.FindRunningTask(id)) return {};
            if (arg->Pause) {
                tasks_.AddPausedTask(id);
            } else {
                tasks_.RemovePausedTask(id);
            }
            ServiceScanTaskPauseEventArguments paused;
            paused.TaskId = arg->TaskId;
            paused.IsPaused = arg->Pause;
            Broadcast(ServiceEvent::MakeScanTaskPause(paused));
            return {};
        }
        case Kind::StopScanTask: {
            ARGUMENT(ServiceManageScanTaskRequest)
            StopScanTask(static_cast<uint64_t>(arg->TaskId));
            return {};
        }
        case Kind::SetScanTaskFlag: {
            ARGUMENT(ServiceManageScanTaskRequest)
            uint64_t id = static_cast<uint64_t>(arg->TaskId);
            if (tasks_.FindRunningTask(id)) tasks_.AddStopRequest(id);
            return {};
        }
        case Kind::GetLastScanValues: {
            ARGUMENT(ServiceGetLastScanValuesRequest)
            ServiceGetLastScanValuesResponse values;
            if (auto record = tasks_.FindTaskProgress(static_cast<uint64_t>(arg->TaskId))) {
                values.TaskId = static_cast<int64_t>(record->TaskId);
                values.CurrentPath = record->CurrentFile;
                values.DetectionCount = record->Values[0];
                values.MaxProgress = record->Values[3];
                values.Progress = record->Values[2];
                values.InfectedObjectCount = record->Values[1];
            }
            return ServiceResponse::MakeLastScanValues(values);
        }

        // ---- Protection switches ----------------------------------------------------------
        case Kind::DisableAllProtection:
            SetProtection(false);
            return simple(ServiceResponseKind::AllProtectionDisabled);
        case Kind::DisableAllProtectionNotify:
            DisableProtection();
            return {};
        case Kind::EnableAllProtection:
            SetProtection(true);
            realTimeTimer_->Wake();
            webTimer_->Wake();
            mailTimer_->Wake();
            return simple(ServiceResponseKind::AllProtectionEnabled);
        case Kind::EnableAllProtectionNotify:
            EnableProtection();
            return {};
        case Kind::DisableNotifications:
            c.notificationsDisabled = true;
            return simple(ServiceResponseKind::NotificationsDisabled);
        case Kind::DisableNotificationsNotify:
            SwitchNotifications(true);
            return {};
        case Kind::EnableNotifications:
            c.notificationsDisabled = false;
            return simple(ServiceResponseKind::NotificationsEnabled);
        case Kind::EnableNotificationsNotify:
            SwitchNotifications(false);
            return {};
        case Kind::EnableQuarantine:
            c.quarantineEnabled = true;
            return simple(ServiceResponseKind::QuarantineEnabled);
        case Kind::DisableQuarantine:
            c.quarantineEnabled = false;
            return simple(ServiceResponseKind::QuarantineDisabled);
        case Kind::DisableWebProtection:
            SetWebProtection(false);
            event(ServiceEventKind::WebProtectionDisabled);
            return {};
        case Kind::EnableWebProtection:
            SetWebProtection(true);
            event(ServiceEventKind::WebProtectionEnabled);
            webTimer_->Wake();
            return {};
        case Kind::DisableProtectionSwitch3:
            c.mailProtection = false;
            event(ServiceEventKind::ProtectionSwitch3Disabled);
            return {};
        case Kind::EnableProtectionSwitch3:
            c.mailProtection = true;
            event(ServiceEventKind::ProtectionSwitch3Enabled);
            mailTimer_->Wake();
            return {};
        case Kind::DisableProtectionWithTimer: {
            ARGUMENT(DisableProtectionWithTimerActionRequest)
            TimedDisable(arg->Minutes, arg->Switch);
            return {};
        }

        // ---- Quarantine ---------------------------------------------------------------
        case Kind::RestoreQuarantineItems:
        case Kind::RestoreQuarantineItemsEx: {
            ARGUMENT(ServiceIdListActionRequest)
            protection.RestoreQuarantineItems(arg->Ids, arg->RefreshList,
                                              request.Kind == Kind::RestoreQuarantineItemsEx);
            return {};
        }
        case Kind::RestoreQuarantineItemToLocation: {
            ARGUMENT(ServiceQuarantineRestoreLocationRequest)
            std::vector<WhiteListData> exclusions;
            for (const std::u16string& id : arg->Ids) {
                Quarantine row = db.GetQuarantineById(id);
                if (row.Id.empty()) continue;
                WhiteListData exclusion;
                exclusion.FileName = row.Name;
                exclusion.WayOfAdding = 2;
                exclusion.Date = NowSeconds();
                exclusion.Size = row.Size;
                exclusion.MD5Hash = row.MD5Hash.empty() ? Md5OrEmpty(row.Name) : row.MD5Hash;
                // An item that could not be restored is still quarantined: no exclusion.
                if (protection.RestoreQuarantineItem(id, arg->Location)) {
                    exclusions.push_back(std::move(exclusion));
                }
            }
            if (!exclusions.empty() && arg->RefreshList) {
                db.AddWhiteListEntries(exclusions);
                ReloadWhiteList();
                quarantinePublisher_->Wake();
            }
            return {};
        }
        case Kind::DeleteQuarantineItems: {
            ARGUMENT(ServiceIdListActionRequest)
            StopQuarantineList();
            bool deleted = false;
            for (const std::u16string& id : arg->Ids) {
                if (db.GetQuarantineById(id).Id.empty()) continue;
                protection.DeleteQuarantineItem(id);
                deleted = true;
            }
            if (deleted && arg->RefreshList) quarantinePublisher_->Wake();
            return {};
        }
        case Kind::DeleteAllQuarantine: {
            StopQuarantineList();
            db.DeleteAllQuarantine();
            Kestrin::IO::FileSearch search{c.quarantineFolder, u"*", false};
            std::vector<std::u16string> entries;
            for (auto it = search.begin(); it != Kestrin::IO::FileSearch::iterator();
                 it.MoveNext()) {
                entries.push_back(Kestrin::IO::Path::Combine(c.quarantineFolder, it->fileName));
            }
            for (const std::u16string& path : entries) Kestrin::IO::File::Delete(path);
            quarantinePublisher_->Wake();
            return {};
        }
        case Kind::QuarantineFiles: {
            ARGUMENT(ServiceQuarantineData)
            std::vector<Quarantine> records = arg->Items;
            for (Quarantine& record : records) record.MD5Hash = Md5OrEmpty(record.Name);
            db.AddQuarantineEntries(records);
            for (const Quarantine& record : arg->Items)
                protection.QuarantineFile(0, record, 0, true);
            if (arg->RefreshList) quarantinePublisher_->Wake();
            return {};
        }
        case Kind::SendQuarantineItemsToAnalysis: {
            ARGUMENT(ServiceIdListActionRequest)
            bool found = false;
            for (const std::u16string& id : arg->Ids) {
                Quarantine row = db.GetQuarantineById(id);
                if (!row.Id.empty()) {
                    found = true;
                    ServiceSendToAnalysisRequest analysis;
                    analysis.Id = row.Id;
                    analysis.Source = QuarantineArchivePath(row.Id);
                    analysis.FileName = row.Name.empty() ? analysis.Source : row.Name;
                    analysis.AnalysisType = 1;
                    analysis.Size = row.Size;
                    analysis.Date = row.Date;
                    db.AddAnalysis(analysis);
                    SendToAnalysis(analysis);
                }
                if (found && arg->RefreshList) quarantinePublisher_->Wake();
            }
            return {};
        }
        case Kind::SendToAnalysis: {
            ARGUMENT(ServiceSendToAnalysisRequest)
            ServiceSendToAnalysisRequest analysis = *arg;
            analysis.Id = Kestrin::Guid::NewGuidString();
            if (analysis.IsQuarantineItem) {
                Quarantine row = db.GetQuarantineByName(analysis.FileName);
                if (!row.Name.empty()) analysis.FileName = QuarantineArchivePath(row.Id);
            }
            db.AddAnalysis(analysis);
            SendToAnalysis(analysis);
            PublishAnalysisList();
            return {};
        }

        // ---- Exclusions ---------------------------------------------------------------
        case Kind::AddWhiteListEntries: {
            ARGUMENT(ServiceWhiteListData)
            for (WhiteListData entry : arg->Items) {
                if (Kestrin::IO::Directory::Exists(entry.FileName)) {
                    entry.FileName = WithFolderSeparator(entry.FileName);
                    entry.MD5Hash.clear();
                } else {
                    entry.MD5Hash = Kestrin::IO::File::Exists(entry.FileName)
                                        ? Md5OrEmpty(entry.FileName)
                                        : std::u16string();
                }
                db.AddWhiteListEntry(entry);
                ReloadWhiteList();
            }
            if (arg->RefreshList) PublishWhiteList();
            return {};
        }
        case Kind::WhiteListEntryAction: {
            ARGUMENT(ServiceDoActionsWithIdRequest)
            if (arg->Id == 0) return {};
            db.RemoveWhiteListEntry(arg->Id);
            std::unique_lock hold(c.whiteListLock);
            auto found = std::find_if(c.whiteList.begin(), c.whiteList.end(),
                                      [&](const WhiteListData& e) { return e.Id == arg->Id; });
            if (found != c.whiteList.end()) {
                protection.RemoveFromScanCache(found->FileName);
                c.whiteList.erase(found);
            }
            PublishWhiteList();
            return {};
        }
        case Kind::WhiteListPathAction: {
            ARGUMENT(ServiceDoActionsWithIdRequest)
            if (arg->Id == 0) return {};
            WhiteListData exclusion;
            for (const WhiteListData& row : db.GetAllWhiteList()) {
                if (row.Id == arg->Id) exclusion = row;
            }
            if (exclusion.Id == 0) return {};
            db.RemoveWhiteListEntry(exclusion.Id);
            {
                std::unique_lock hold(c.whiteListLock);
                std::erase_if(c.whiteList,
                              [&](const WhiteListData& e) { return e.Id == exclusion.Id; });
            }
            QuarantineWhiteListedFile(exclusion);
            PublishWhiteList();
            return {};
        }
        case Kind::PageWhiteList:
            PublishWhiteList();
            return {};

        // ---- Removable-disk whitelist ---------------------------------------------------
        case Kind::GetRemovableDiskWhiteList:
        case Kind::DeleteRemovableDiskWhiteListEntry: {
            if (request.Kind == Kind::DeleteRemovableDiskWhiteListEntry) {
                ARGUMENT(ServiceDoActionsWithIdRequest)
                if (arg->Id != 0) {
                    {
                        ServiceDatabase::WriteUnit unit(db);
                        ServiceDatabase::DeleteRemovableDiskWhiteListEntry(arg->Id,
                                                                           unit.GetConnection());
                    }
                    LoadRemovableDiskWhiteList();
                }
            }
            ServiceGetRemovableDiskWhiteListResponse list;
            list.Items = RemovableDisks();
            return ServiceResponse::Make<ServiceResponseKind::RemovableDiskWhiteList>(list);
        }
        case Kind::SetRemovableDiskWhiteList: {
            ARGUMENT(ServiceSetRemovableDiskWhiteListRequest)
            std::vector<RemovableDiskWhiteListData> entries = arg->Items;
            for (RemovableDiskWhiteListData& entry : entries) {
                if (!entry.SerialNumber.empty()) continue;
                Kestrin::IO::VolumeInfo volume(entry.VolumeGuidPath);
                uint32_t serial = volume.informationRead ? volume.serialNumber : 0;
                entry.SerialNumber = platform::FromUtf8(std::to_string(serial));
            }
            {
                ServiceDatabase::WriteUnit unit(db);
                for (const RemovableDiskWhiteListData& entry : entries) {
                    ServiceDatabase::AddRemovableDiskWhiteListEntry(entry, unit.GetConnection());
                }
            }
            LoadRemovableDiskWhiteList();
            ServiceGetRemovableDiskWhiteListEventArguments list;
            list.Items = RemovableDisks();
            Broadcast(ServiceEvent::Make<ServiceEventKind::RemovableDiskWhiteList>(list));
            return {};
        }

        // ---- Scheduled tasks, shredder ------------------------------------------------------
        case Kind::SaveScheduledScan: {
            ARGUMENT(ServiceSetTimerSettingsRequest)
            ServiceSetTimerSettingsRequest task = *arg;
            if (task.Id == 0) {
                task.TaskId = Kestrin::Guid::NewGuidString();
                AddTimerDuty(task);
            } else {
                UpdateTimerDuty(task);
            }
            ServiceTimerDutiesEventArguments duties;
            duties.Tasks = TimerDuties();
            Broadcast(ServiceEvent::Make<ServiceEventKind::TimerDutiesChanged>(duties));
            return {};
        }
        case Kind::GetScheduledScans:
        case Kind::DeleteScheduledScan: {
            if (request.Kind == Kind::DeleteScheduledScan) {
                ARGUMENT(ServiceDoActionsWithIdRequest)
                DeleteTimerDuty(arg->Id);
            }
            ServiceTimerDutiesResponse duties;
            duties.Tasks = TimerDuties();
            return ServiceResponse::Make<ServiceResponseKind::TimerDuties>(duties);
        }
        case Kind::ShredFiles: {
            ARGUMENT(ServiceSetShredderMethodsRequest)
            std::vector<ServiceSetShredderMethodsRequest> entries;
            for (const std::u16string& path : arg->Files) {
                ServiceSetShredderMethodsRequest entry;
                entry.Id = Kestrin::Guid::NewGuidString();
                entry.PathName = path;
                entry.Status = std::u16string(kShredQueuedStatus);
                entries.push_back(std::move(entry));
            }
            db.AddDataShredderEntries(entries);
            ServiceShredderResponse result;
            result.Entries = entries;
            Broadcast(ServiceEvent::MakeShredderResponse(result));
            {
                std::lock_guard hold(shredLock_);
                shredMethod_ = arg->Method;
                shredQueue_ = std::move(entries);
            }
            shredEvent_.Set();
            return {};
        }
        case Kind::WipeDisks: {
            ARGUMENT(ServiceShredderDisksRequest)
            std::vector<ShredderDiskEntry> jobs;
            for (const ShredderDiskEntry& disk : arg->Disks) {
                ShredderDiskEntry job;
                job.Id = Kestrin::Guid::NewGuidString();
                job.PathName = disk.PathName;
                job.Status = std::u16string(kWipeRunningStatus);
                job.Method = disk.Method;
                {
                    std::lock_guard hold(shredLock_);
                    wipeJob_ = job;
                }
                wipeEvent_.Set();
                jobs.push_back(std::move(job));
            }
            Broadcast(ServiceEvent::MakeShredderDisks(jobs));
            return {};
        }
        case Kind::GetShredderFiles: {
            ServiceGetShredderFilesResponse files;
            files.Entries = db.GetDataShredderEntries();
            return ServiceResponse::MakeShredderFiles(files);
        }

        // ---- Lists ----------------------------------------------------------------------
        case Kind::PageQuarantineList:
            quarantinePublisher_->Wake();
            return {};
        case Kind::PageScanLogs:
            scanLogPublisher_->Wake();
            return {};
        case Kind::PageScanLogDetails: {
            ARGUMENT(ServiceGetScanLogDetailsRequest)
            scanLogDetailsTaskId_.store(arg->TaskId);
            scanLogDetailsPublisher_->Wake();
            return {};
        }
        case Kind::PageWebThreats:
            webThreatPublisher_->Wake();
            return {};
        case Kind::PageAllScanLogDetails:
            PublishScanLogDetails();
            return {};
        case Kind::PageAnalysisList:
            PublishAnalysisList();
            return {};
        case Kind::StopProcess: {
            ARGUMENT(ServiceStopProcessRequest)
            switch (static_cast<Kind>(arg->RequestKind)) {
                case Kind::PageQuarantineList:
                    quarantinePublisher_->Halt();
                    break;
                case Kind::PageScanLogs:
                    scanLogPublisher_->Halt();
                    break;
                case Kind::PageScanLogDetails:
                case Kind::PageAllScanLogDetails:
                    scanLogDetailsPublisher_->Halt();
                    break;
                case Kind::PageWebThreats:
                    webThreatPublisher_->Halt();
                    break;
                default:
                    break;
            }
            return {};
        }
        case Kind::DeleteWebThreatLogEntries: {
            ARGUMENT(ServiceIdListActionRequest)
            webThreatPublisher_->Halt();
            for (const std::u16string& id : arg->Ids) db.DeleteNetFilterLog(id);
            if (arg->RefreshList) webThreatPublisher_->Wake();
            return {};
        }
        case Kind::DeleteAllWebThreatLogEntries:
            webThreatPublisher_->Halt();
            db.DeleteAllNetFilterLogs();
            webThreatPublisher_->Wake();
            return {};
        case Kind::ReportUpdateFailed:
            BroadcastUpdateFailed();
            return {};

        // ---- Update control -------------------------------------------------------------
        case Kind::ApplyUpdatesNow:
            applyUpdateEvent.Set();
            return {};
        case Kind::StopUpdateDownload:
            stopUpdateDownload = true;
            return {};
        case Kind::CheckForUpdates:
            if (updateRunning) {
                ServiceUpdateProgressArgument progress;
                progress.Percent = updateProgress.load();
                Broadcast(ServiceEvent::MakeUpdateProgress(progress));
            } else {
                checkUpdateEvent.Set();
            }
            return {};
        case Kind::BroadcastEvent29:
            event(ServiceEventKind::Event29);
            return {};

        // ---- Options ---------------------------------------------------------------------
        case Kind::SetAutoUpdateFeatures: {
            ARGUMENT(ServiceAutoUpdateFeatures)
            db.SetAutoUpdate(arg->IsAutoUpdateEnable, arg->UpdatePeriod);
            std::lock_guard hold(optionsLock_);
            c.autoUpdateEnabled = arg->IsAutoUpdateEnable;
            c.updatePeriod = arg->UpdatePeriod;
            return {};
        }
        case Kind::GetAutoUpdateFeatures: {
            ServiceAutoUpdateFeatures features;
            std::lock_guard hold(optionsLock_);
            features.IsAutoUpdateEnable = c.autoUpdateEnabled;
            features.UpdatePeriod = c.updatePeriod;
            return ServiceResponse::MakeAutoUpdateFeatures(features);
        }
        case Kind::SetMaxFileSizeToBeScanned: {
            ARGUMENT(ServiceMaxFileSizeToBeScanned)
            db.SetMaxFileSizeToBeScanned(arg->MaxFileSizeToBeScanned);
            std::lock_guard hold(optionsLock_);
            c.maxFileSizeToBeScanned = arg->MaxFileSizeToBeScanned;
            return {};
        }
        case Kind::GetMaxFileSizeToBeScanned: {
            ServiceMaxFileSizeToBeScanned size;
            std::lock_guard hold(optionsLock_);
            size.MaxFileSizeToBeScanned = c.maxFileSizeToBeScanned;
            return ServiceResponse::MakeMaxFileSize(size);
        }
        case Kind::SetFileTypesToBeScanned: {
            ARGUMENT(ServiceFileTypesToBeScanned)
            db.SetFileTypesToBeScanned(arg->FileTypesToBeScanned);
            std::lock_guard hold(optionsLock_);
            c.fileTypesText = Kestrin::StringUtil::ToUpper(arg->FileTypesToBeScanned);
            c.fileTypesToBeScanned = Kestrin::StringUtil::Split(c.fileTypesText, u'|');
            return {};
        }
        case Kind::GetFileTypesToBeScanned: {
            ServiceFileTypesToBeScanned types;
            std::lock_guard hold(optionsLock_);
            types.FileTypesToBeScanned = c.fileTypesText;
            return ServiceResponse::MakeFileTypes(types);
        }
        case Kind::SetRememberChoiceScanAllRemovableDrives: {
            ARGUMENT(ServiceRememberChoiseScanAllRemovableDrives)
            db.SetScanAllRemovableDrivesEnabled(arg->IsEnabled);
            std::lock_guard hold(optionsLock_);
            c.settings.removableMediaScanType = arg->IsEnabled ? 2 : 4;
            return {};
        }
        case Kind::GetRememberChoiceScanAllRemovableDrives: {
            ServiceRememberChoiseScanAllRemovableDrives choice;
            std::lock_guard hold(optionsLock_);
            choice.IsEnabled = c.settings.removableMediaScanType == 2;
            return ServiceResponse::MakeRememberChoice(choice);
        }
        case Kind::SetRealTimeScanActiveAtStart: {
            ARGUMENT(ServiceRealTimeScanActiveAtStart)
            db.SetRealTimeScanActiveAtStart(arg->IsEnabled);
            std::lock_guard hold(optionsLock_);
            c.realTimeScanActiveAtStart = arg->IsEnabled;
            return {};
        }
        case Kind::GetRealTimeScanActiveAtStart: {
            ServiceRealTimeScanActiveAtStart active;
            active.IsEnabled = db.GetRealTimeScanActiveAtStart();
            return ServiceResponse::MakeRealTimeScanActiveAtStart(active);
        }
        case Kind::SetArchiveScan: {
            ARGUMENT(ServiceArchiveScanRequestResponse)
            db.SetArchiveScanEnabled(arg->IsEnabled);
            return {};
        }
        case Kind::GetArchiveScan: {
            ServiceArchiveScanRequestResponse archive;
            archive.IsEnabled = db.GetArchiveScanEnabled();
            return ServiceResponse::MakeArchiveScan(archive);
        }
        case Kind::SetSuspiciousScan: {
            ARGUMENT(ServiceSuspiciousScanRequestResponse)
            db.SetSuspiciousScanEnabled(arg->IsEnabled);
            std::lock_guard hold(optionsLock_);
            c.suspiciousScanEnabled = arg->IsEnabled;
            return {};
        }
        case Kind::GetSuspiciousScan: {
            ServiceSuspiciousScanRequestResponse suspicious;
            suspicious.IsEnabled = db.GetSuspiciousScanEnabled();
            return ServiceResponse::MakeSuspiciousScan(suspicious);
        }
        case Kind::SetSuggestedAction: {
            ARGUMENT(ServiceSuggestedActionRequestResponse)
            db.SetSuggestedAction(arg->SuggestedAction);
            std::lock_guard hold(optionsLock_);
            c.suggestedAction = arg->SuggestedAction;
            return {};
        }
        case Kind::GetSuggestedAction: {
            ServiceSuggestedActionRequestResponse action;
            action.SuggestedAction = db.GetSuggestedAction();
            return ServiceResponse::MakeSuggestedAction(action);
        }
        case Kind::SaveScanSettings: {
            {
                std::lock_guard hold(optionsLock_);
                c.realTimeScanActiveAtStart = true;
                c.autoUpdateEnabled = true;
                c.notificationsDisabled = false;
                c.realTimeProtection = true;
                c.updatePeriod = 1;
                c.fileTypesToBeScanned.clear();
                c.maxFileSizeToBeScanned = 0;
            }
            db.SaveScanSettings(1, 0, true, true, u"");
            db.SetGlobalSetting(u"removableMediaScanType", Kestrin::FormatInt(4));
            return {};
        }

        // ---- Passwords and status ------------------------------------------------------
        case Kind::SetSettingsPassword: {
            ARGUMENT(ServiceUserPassword)
            db.AddAccountPassword(arg->Password);
            // The password stays in the service: the acknowledgement carries no text.
            return ServiceResponse::MakeUserPassword(ServiceUserPassword{});
        }
        case Kind::VerifySettingsPassword: {
            ARGUMENT(ServiceUserPassword)
            ServiceVerifySettingsPasswordResponse answer;
            answer.IsValid = c.VerifySettingsPassword(arg->Password);
            return ServiceResponse::Make<ServiceResponseKind::VerifySettingsPassword>(answer);
        }
        case Kind::GetSystemInfo:
            return ServiceResponse::MakeSystemInfo(c.GetSystemInfo());
        case Kind::GetScanLogsWithTaskType: {
            ARGUMENT(ServiceGetScanLogsWithTaskTypeRequest)
            ServiceScanLogsWithTaskTypeResponse logs;
            logs.Items = db.GetScanLogsByTypeAndState(arg->ScanType);
            return ServiceResponse::Make<ServiceResponseKind::ScanLogsWithTaskType>(logs);
        }
        case Kind::CompleteScanTask: {
            ARGUMENT(ServiceCompleteScanTask)
            db.SetScanLogCompleted(arg->TaskId);
            return {};
        }
        case Kind::GetLastScanLogWithTaskType: {
            ARGUMENT(ServiceGetScanLogsWithTaskTypeRequest)
            ServiceLastScanLogWithTaskTypeResponse last;
            if (arg->ScanType == ScanTypeRealTime) {
                last.Log = db.GetRealTimeScanLog();
            } else {
                last.Log = db.GetLastScanLog(arg->ScanType);
            }
            return ServiceResponse::Make<ServiceResponseKind::LastScanLogWithTaskType>(last);
        }
        case Kind::GetScanLogsCount: {
            ServiceScanLogsCountResponse count;
            count.Count = db.CountScanLogsByEndDate();
            return ServiceResponse::Make<ServiceResponseKind::ScanLogsCount>(count);
        }
        case Kind::GetAllScanLogAvailable: {
            ServiceAllScanLogAvailableResponse available;
            available.IsAvailable = db.HasScanLogDetails();
            return ServiceResponse::Make<ServiceResponseKind::AllScanLogAvailable>(available);
        }
        case Kind::GetLogicalDrives:
        case Kind::GetLogicalDrivesAlt: {
            ServiceGetLogicalDrivesResponse drives;
            drives.Drives = protection.EnumerateDrives(2, false);
            return ServiceResponse::MakeLogicalDrives(ServiceResponseKind::LogicalDrives, drives);
        }
        case Kind::GetLogicalDrivesFiltered: {
            ServiceGetLogicalDrivesResponse drives;
            drives.Drives = protection.EnumerateDrives(0, true);
            return ServiceResponse::MakeLogicalDrives(ServiceResponseKind::LogicalDrivesFiltered,
                                                      drives);
        }
        case Kind::GetDigitalSignature: {
            ARGUMENT(ServiceDigitalSignatureRequest)
            return ServiceResponse::MakeDigitalSignature(protection.GetDigitalSignature(arg->Path));
        }
        case Kind::ScanEmailSender: {
            ARGUMENT(ServiceScanEmailSenderRequest)
            if (!c.mailProtection || arg->SenderAddress.empty()) return {};
            auto started = std::chrono::steady_clock::now();
            ServiceScanEmailSenderResponse verdict;
            if (!c.engineUnavailable) {
                verdict.Verdict = protection.GetDomainVerdict(
                    Kestrin::Encoding::StringToAnsi(arg->SenderAddress));
            }
            if (c.settings.realTimeScanLogActive) {
                double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                        .count();
                Log(Kestrin::FormatA("Mail sender checked in %f s", seconds));
            }
            return ServiceResponse::MakeScanEmailSender(verdict);
        }
        default:
            // Kinds without an operation, and kinds outside the tables.
            return {};
    }
#undef ARGUMENT
}

// ---- Scan tasks -------------------------------------------------------------------------------

uint64_t RequestDispatcher::StartScan(const Kestrin::PeerCredentials& peer, int32_t type,
                                      std::vector<std::u16string> paths, std::u16string name) {
    const uint64_t id = taskIds_.Next();
    // A second full scan is refused while one runs; the client still learns the identifier.
    if (type == ScanTypeFull && tasks_.IsScanTypeRunning(ScanTypeFull)) return id;
    ScanTask task;
    task.ScanType = type;
    task.TaskId = id;
    task.Paths = std::move(paths);
    task.TaskName = std::move(name);
    task.Owner = peer.Uid;
    tasks_.AddScanTask(task);
    if (ScanWorker* worker = scanWorker_.load()) {
        worker->Push(task);
    } else {
        Log("Scan task queued without a scan worker");
    }
    return id;
}

void RequestDispatcher::StopScanTask(uint64_t id) {
    ServiceStopScanResponse stopped;
    if (std::optional<ScanTask> task = tasks_.FindRunningTask(id)) {
        int32_t removableMediaScanType = 0;
        {
            std::lock_guard hold(optionsLock_);
            removableMediaScanType = context_.settings.removableMediaScanType;
        }
        if (removableMediaScanType == 3 && task->ScanType == ScanTypeRemovableDrives) {
            stopped.StopRefused = true;
        } else {
            tasks_.AddStopRequest(id);
            if (options_.protection->GetCloudCheckFlag(id)) {
                if (std::optional<ScanTask> taken = tasks_.TakeRunningTask(id)) {
                    ServiceScanTaskEndArgument end;
                    end.TaskId = static_cast<int64_t>(id);
                    end.Type = taken->ScanType;
                    EndScanTask(*taken, end);
                }
            }
        }
    }
    Broadcast(ServiceEvent::MakeStopScan(stopped));
}

void RequestDispatcher::BroadcastScanTaskBegin(const ServiceScanTaskBeginArgument& argument) {
    Broadcast(ServiceEvent::MakeTaskBegin(argument));
}

void RequestDispatcher::BroadcastFileBegin(const ServiceFileBeginEventArgument& argument) {
    Broadcast(ServiceEvent::Make<ServiceEventKind::FileBegin>(argument));
}

void RequestDispatcher::BroadcastFileEnd(const ServiceFileEndEventArgument& argument) {
    Broadcast(ServiceEvent::MakeFileEnd(argument));
}

void RequestDispatcher::EndScanTask(const ScanTask& task,
                                    const ServiceScanTaskEndArgument& counters) {
    ScanLog log = context_.database.GetScanLogByTaskId(static_cast<int64_t>(task.TaskId));
    log.TaskId = static_cast<int64_t>(task.TaskId);
    log.ScanType = task.ScanType;
    log.TaskName = task.TaskName;
    if (log.StartDate == 0)
        log.StartDate = counters.StartTime != 0 ? counters.StartTime : NowSeconds();
    log.EndDate = counters.EndTime != 0 ? counters.EndTime : NowSeconds();
    log.ScannedObjectsCount = counters.ScannedObjectCount;
    log.InfectedObjectsCount = counters.InfectedObjectCount;
    context_.database.StoreScanLog(log);
    tasks_.RemoveRunningTask(task.TaskId);
    OnScanTaskEnd(counters);
}

void RequestDispatcher::OnScanTaskEnd(const ServiceScanTaskEndArgument& argument) {
    const uint64_t id = static_cast<uint64_t>(argument.TaskId);
    tasks_.RemoveTaskProgress(id);
    SavePendingQuarantine(id);
    Broadcast(ServiceEvent::Make<ServiceEventKind::TaskEnd>(argument));
    options_.protection->SaveVerdictCaches();
}

void RequestDispatcher::AddPendingQuarantine(uint64_t taskId, const Quarantine& record) {
    std::lock_guard hold(pendingQuarantineLock_);
    pendingQuarantine_.emplace_back(taskId, record);
}

void RequestDispatcher::SavePendingQuarantine(uint64_t taskId) {
    std::vector<Quarantine> records;
    {
        std::lock_guard hold(pendingQuarantineLock_);
        // Stored records leave the list, so that it does not grow for the life of the process.
        std::erase_if(pendingQuarantine_, [&](const auto& entry) {
            if (entry.first != taskId) return false;
            records.push_back(entry.second);
            return true;
        });
    }
    if (records.empty()) return;
    ServiceDatabase::WriteUnit unit(context_.database);
    for (const Quarantine& record : records) {
        ServiceDatabase::InsertQuarantineEntry(record, unit.GetConnection());
    }
}

// ---- Protection switches ------------------------------------------------------------------

void RequestDispatcher::SetProtection(bool on) {
    context_.realTimeProtection = on;
    context_.webProtection = on;
    context_.mailProtection = on;
    statusReports_->Push(0);
}

void RequestDispatcher::EnableProtection() {
    SetProtection(true);
    Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::AllProtectionEnabled));
    realTimeTimer_->Wake();
    webTimer_->Wake();
    mailTimer_->Wake();
}

void RequestDispatcher::DisableProtection() {
    SetProtection(false);
    Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::AllProtectionDisabled));
}

void RequestDispatcher::SetWebProtection(bool on) { context_.webProtection = on; }

void RequestDispatcher::SwitchNotifications(bool disabled) {
    context_.notificationsDisabled = disabled;
    Broadcast(ServiceEvent::MakeSimple(disabled ? ServiceEventKind::NotificationsDisabled
                                                : ServiceEventKind::NotificationsEnabled));
}

void RequestDispatcher::TimedDisable(int32_t minutes, int32_t which) {
    std::optional<std::chrono::milliseconds> wait = TimedDisableWait(minutes);
    if (!wait) {
        Log(Kestrin::FormatA("Timed disable refused: %d minutes is out of range", minutes));
        return;
    }
    Timer* timer = nullptr;
    std::function<void()> onEnd;
    switch (which) {
        case 1:
            SetProtection(false);
            Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::AllProtectionDisabled));
            timer = realTimeTimer_.get();
            onEnd = [this] {
                SetProtection(true);
                Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::AllProtectionEnabled));
            };
            break;
        case 2:
            SetWebProtection(false);
            Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::WebProtectionDisabled));
            timer = webTimer_.get();
            onEnd = [this] {
                SetWebProtection(true);
                Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::WebProtectionEnabled));
            };
            break;
        case 3:
            context_.mailProtection = false;
            Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::ProtectionSwitch3Disabled));
            timer = mailTimer_.get();
            onEnd = [this] {
                context_.mailProtection = true;
                Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::ProtectionSwitch3Enabled));
            };
            break;
        default:
            return;
    }
    timer->Start(*wait, std::move(onEnd));
}

// ---- Lists --------------------------------------------------------------------------------

void RequestDispatcher::PublishWhiteList() {
    std::vector<WhiteListData> entries = context_.database.GetWhiteList();
    if (entries.empty()) {
        ServiceGetWhiteListEventArgument closing;
        closing.IsLastPage = true;
        Broadcast(ServiceEvent::MakeWhiteList(closing));
        return;
    }
    for (size_t at = 0; at < entries.size(); at += kRowsPerEvent) {
        ServiceGetWhiteListEventArgument page;
        size_t end = std::min(entries.size(), at + kRowsPerEvent);
        page.Items.assign(entries.begin() + at, entries.begin() + end);
        page.IsLastPage = end == entries.size();
        Broadcast(ServiceEvent::MakeWhiteList(page));
    }
}

void RequestDispatcher::PublishAnalysisList() {
    std::vector<ServiceSendToAnalysisRequest> rows = context_.database.GetAnalysisList();
    if (rows.empty()) {
        ServiceAnalysisEventArguments closing;
        closing.IsLastPage = true;
        closing.IsFirstPage = false;
        Broadcast(ServiceEvent::MakeAnalysis(closing));
        return;
    }
    for (size_t at = 0; at < rows.size(); at += kRowsPerEvent) {
        ServiceAnalysisEventArguments page;
        size_t end = std::min(rows.size(), at + kRowsPerEvent);
        page.Items.assign(rows.begin() + at, rows.begin() + end);
        page.IsLastPage = end == rows.size();
        page.IsFirstPage = at == 0;
        Broadcast(ServiceEvent::MakeAnalysis(page));
    }
}

void RequestDispatcher::PublishScanLogDetails() {
    std::atomic<bool>& running = scanLogDetailsPublisher_->running;
    running.exchange(true);
    ServiceDatabase& db = context_.database;
    RunPages<ServiceEventKind::ScanLogDetailsPage>(
        [&db](int32_t offset) { return db.GetScanLogDetailsPage(offset); }, kDetailRowsPerEvent,
        running, [this](const SerializedObject& event) { Broadcast(event); });
}

void RequestDispatcher::BroadcastUpdateFailed() {
    Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::UpdateFailed));
}

void RequestDispatcher::BroadcastNoUpdate() {
    updateAvailable = false;
    Broadcast(ServiceEvent::MakeSimple(ServiceEventKind::NoUpdate));
}

void RequestDispatcher::StopQuarantineList() { quarantinePublisher_->Halt(); }

void RequestDispatcher::RefreshQuarantineList() { quarantinePublisher_->Wake(); }

// ---- Records ------------------------------------------------------------------------------

std::u16string RequestDispatcher::QuarantineArchivePath(const std::u16string& id) const {
    return Kestrin::IO::Path::Combine(context_.quarantineFolder, id + u".7z");
}

void RequestDispatcher::ReloadWhiteList() {
    std::vector<WhiteListData> stored = context_.database.GetWhiteList();
    std::unique_lock hold(context_.whiteListLock);
    context_.whiteList = std::move(stored);
}

void RequestDispatcher::QuarantineWhiteListedFile(const WhiteListData& exclusion) {
    Quarantine record;
    record.Id = Kestrin::Guid::NewGuidString();
    record.Name = exclusion.FileName;
    record.Reason = u"Undefined";
    record.Date = NowSeconds();
    record.Size = exclusion.Size;
    record.IsSigned = true;
    record.MD5Hash = exclusion.MD5Hash.empty() ? Md5OrEmpty(exclusion.FileName) : exclusion.MD5Hash;
    context_.database.AddQuarantineEntry(record);
    options_.protection->QuarantineFile(0, record, 0, false);
    options_.protection->RemoveFromScanCache(exclusion.FileName);
}

void RequestDispatcher::SendToAnalysis(const ServiceSendToAnalysisRequest& analysis) {
    ServiceSendAnalysisStatusResponse status;
    status.Id = analysis.Id;
    status.AnalysisStatus = 1;
    Broadcast(ServiceEvent::MakeSendAnalysisStatus(status));
    options_.protection->SubmitAnalysis(analysis);
}

void RequestDispatcher::LoadRemovableDiskWhiteList() {
    std::vector<RemovableDiskWhiteListData> rows = context_.database.GetRemovableDiskWhiteList();
    std::lock_guard hold(removableDisksLock_);
    removableDisks_ = std::move(rows);
}

std::vector<RemovableDiskWhiteListData> RequestDispatcher::RemovableDisks() const {
    std::lock_guard hold(removableDisksLock_);
    return removableDisks_;
}

void RequestDispatcher::LoadTimerDuties() {
    std::vector<ServiceSetTimerSettingsRequest> duties = context_.database.GetTimerDuties();
    std::vector<TimerDutyCustomScanRow> paths = context_.database.GetTimerDutyCustomScans();
    for (ServiceSetTimerSettingsRequest& duty : duties) {
        if (duty.TaskName == u"Global Update") {
            duty.RepeatedCount = 0;
            break;
        }
    }
    std::lock_guard hold(timerDutiesLock_);
    timerDuties_ = std::move(duties);
    customScanPaths_ = std::move(paths);
}

std::vector<ServiceSetTimerSettingsRequest> RequestDispatcher::TimerDuties() const {
    std::lock_guard hold(timerDutiesLock_);
    return timerDuties_;
}

std::vector<std::u16string> RequestDispatcher::GetCustomScanPaths(
    const std::u16string& taskGuid) const {
    std::vector<std::u16string> paths;
    std::lock_guard hold(timerDutiesLock_);
    for (const TimerDutyCustomScanRow& row : customScanPaths_) {
        if (row.Id == taskGuid) paths.push_back(row.FileName);
    }
    return paths;
}

void RequestDispatcher::AddTimerDuty(ServiceSetTimerSettingsRequest task) {
    {
        ServiceDatabase::WriteUnit unit(context_.database);
        ServiceDatabase::InsertTimerDuty(task, unit.GetConnection());
    }
    // The list carries the row's identifier, so that the task can be deleted by it.
    for (const ServiceSetTimerSettingsRequest& stored : context_.database.GetTimerDuties()) {
        if (stored.TaskId == task.TaskId) task.Id = stored.Id;
    }
    std::lock_guard hold(timerDutiesLock_);
    for (const std::u16string& path : task.CustomScanPaths)
        customScanPaths_.push_back({task.TaskId, path});
    timerDuties_.push_back(std::move(task));
}

void RequestDispatcher::UpdateTimerDuty(const ServiceSetTimerSettingsRequest& task) {
    std::lock_guard hold(timerDutiesLock_);
    for (ServiceSetTimerSettingsRequest& duty : timerDuties_) {
        if (duty.Id == task.Id) duty = task;
    }
}

void RequestDispatcher::DeleteTimerDuty(int32_t id) {
    {
        ServiceDatabase::WriteUnit unit(context_.database);
        ServiceDatabase::DeleteTimerDuty(id, unit.GetConnection());
    }
    std::lock_guard hold(timerDutiesLock_);
    std::erase_if(timerDuties_,
                  [id](const ServiceSetTimerSettingsRequest& d) { return d.Id == id; });
}
