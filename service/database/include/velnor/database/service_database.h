// ServiceDatabase: the service's one access object for its main database Velnor.db.
//
// Every member operation is one unit of work: it takes the object's lock, runs its
// statements on the object's connection for the mode it needs (read-only when it only
// reads, read-write otherwise) and leaves the lock, also when a statement fails. Static
// operations take an open read-write connection and no lock: they serve callers that
// already hold a WriteUnit, so that several writes form one unit.
//
// Connections: one read-only and one read-write connection are kept open from their first
// use, so that an operation pays neither the open nor the schema parse. They are used only
// by the thread that holds the lock (SQLite allows a connection one thread at a time), so
// a thread that re-enters the lock shares its mode's connection with the outer operation.
// A connection is opened afresh when the file at the path is no longer the one it opened
// (deleted or replaced), when SetPath names another file, and after an outermost unit
// that left a transaction open (closing it rolls that back). The database date, asked by
// every status request, is read once and given again until the file changes: at once
// after a write through this object, and as soon as the kernel tells of a write by any
// other (inotify on the database's folder, which also tells of the file's replacement);
// where the folder cannot be watched it is read every time.
//
// Failure: errors of the SQLite layer (Kestrin::Data::Sqlite::Error) pass through
// unchanged, after the lock is left. A write that SQLite refuses (busy past the time-out,
// read-only, a constraint, a full disk) raises; it is never reported as done. A missing
// main database is an error: no member creates it.
//
// Threads: call members from any thread; the lock serialises them all and may be
// re-entered by its holder. Single-row look-ups give the empty record when nothing
// matches. Paged lists take an offset: below 0 gives every row, else 1000 rows from it,
// in SQLite's own row order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/messages.h"
#include "kestrin/concurrency/locks.h"
#include "velnor/sqlite/sqlite.h"
#include "platform/file_change_watch.h"

namespace Velnor::Database {

// One row of GlobalSettings: a named setting of the service.
struct GlobalSetting {
    std::int32_t Id = 0;
    std::u16string Key;  // compared exactly, case included
    std::u16string Value;
};

// One row of SuspiciousFiles: the threat name the cloud check gave a file hash.
struct SuspiciousFileRecord {
    std::int32_t Id = 0;  // the row id; 0 when no row filled the record
    std::u16string FileHash;
    std::u16string FileName;
    std::u16string MalwareName;
};

// One row of TimerDutyCustomScan: one path of a scheduled custom scan.
struct TimerDutyCustomScanRow {
    std::u16string Id;  // the TaskId of the task the path belongs to
    std::u16string FileName;
};

// One row of TimerDutyOwners: the user who stored a scheduled task, by the task's GUID.
struct TimerDutyOwnerRow {
    std::u16string TaskId;
    std::uint32_t Uid = 0;
    std::uint32_t Gid = 0;
};

class ServiceDatabase {
  public:
    using Connection = Kestrin::Data::Sqlite::Connection;

    // Page size of the paged lists.
    static constexpr std::int32_t kPageSize = 1000;

    explicit ServiceDatabase(
        std::chrono::milliseconds busyTimeout = Kestrin::Data::Sqlite::kDefaultBusyTimeout);
    ServiceDatabase(const ServiceDatabase&) = delete;
    ServiceDatabase& operator=(const ServiceDatabase&) = delete;

    // The full path of Velnor.db; set by InitDatabase once the file exists.
    void SetPath(std::u16string mainDatabasePath);
    std::u16string Path() const;

  private:
    // The kept connection of one mode and how many leases on this thread's hold use it.
    struct Slot {
        std::int32_t openFlags;
        std::optional<Connection> connection;
        int users = 0;
        std::uint64_t opens = 0;  // connections opened so far: tells one from the next
    };

    // A value read once, given again while no change of the file was told since before
    // that read: no file lock, no statement, no system call.
    template <typename T>
    struct Remembered {
        std::optional<T> value;
        std::uint64_t changes = 0;  // changes_ as it stood before the read
    };

    // One use of the kept connection of a mode; the user holds the lock for its life.
    class Lease {
      public:
        Lease(const ServiceDatabase& database, Slot& slot);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        const Connection& Get() const noexcept { return connection_; }

      private:
        Slot& slot_;
        Connection connection_;
    };

  public:
    // Holds the lock and the read-write connection to the main database for its life, for
    // callers that group several static operations in one unit. Destroying it leaves the
    // lock (the connection stays open for the next unit).
    class WriteUnit {
      public:
        explicit WriteUnit(ServiceDatabase& database);
        ~WriteUnit();
        WriteUnit(const WriteUnit&) = delete;
        WriteUnit& operator=(const WriteUnit&) = delete;
        const Connection& GetConnection() const noexcept { return lease_.Get(); }

      private:
        ServiceDatabase& database_;
        Kestrin::Concurrency::CriticalSectionLock lock_;
        Lease lease_;
    };

    // BEGIN IMMEDIATE on a connection the caller holds (a WriteUnit's), rolled back as it
    // goes unless committed: several writes as one, with one sync of the disk. Commit throws
    // what SQLite raises; the rollback never throws.
    class Transaction {
      public:
        explicit Transaction(const Connection& connection);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void Commit();

      private:
        const Connection& connection_;
        bool open_ = true;
    };

    // ---- Settings and GlobalSettings -----------------------------------------------
    std::int32_t GetVersion();
    void SetVersion(std::int32_t version);
    std::int32_t GetProduct();
    void SetProduct();
    // Stores the remote-management addresses (UTF-8) and key; returns the rows written.
    std::uint32_t SaveRemoteHost(const std::string& hostAddresses, const std::u16string& key);
    std::vector<GlobalSetting> GetGlobalSettings();
    void SetGlobalSetting(const std::u16string& key, const std::u16string& value);

    static void SaveVersion(const Connection& connection, std::int32_t version);
    static void SaveProduct(const Connection& connection);
    static std::vector<GlobalSetting> ReadGlobalSettings(const Connection& connection);
    static void SaveGlobalSetting(const Connection& connection, const std::u16string& key,
                                  const std::u16string& value);

    // ---- SystemInfo: single values (the row is made by LoadSystemInfo) -----------------
    std::int32_t GetSuggestedAction();
    std::u16string GetAgentId();
    bool GetSuspiciousScanEnabled();
    bool GetArchiveScanEnabled();
    bool GetRealTimeScanActiveAtStart();
    std::u16string GetDeviceUniqueId();
    std::int64_t GetDatabaseDate();
    void SetSuggestedAction(std::int32_t action);
    void SetSuspiciousScanEnabled(bool enabled);
    void SetArchiveScanEnabled(bool enabled);
    void SetRealTimeScanActiveAtStart(bool active);
    void SetScanAllRemovableDrivesEnabled(bool enabled);
    void SetDeviceUniqueId(const std::u16string& id);
    void SetFileTypesToBeScanned(const std::u16string& types);
    void SetMaxFileSizeToBeScanned(std::int64_t size);
    void SetAutoUpdate(bool enabled, std::int32_t period);
    void SaveScanSettings(std::int64_t updatePeriod, std::int64_t maxFileSize, bool autoUpdate,
                          bool realTimeAtStart, std::u16string fileTypes);

    // ---- SystemInfo: the row ---------------------------------------------------------
    // Loads the row, making it with its defaults when the table is empty. The record's
    // IncompleteOptions is set when one of the six options read is NULL.
    ServiceSystemInfoRequest LoadSystemInfo();
    // Reads the options, writes their defaults into NULL columns and returns them.
    ServiceSystemInfoRequest LoadScanOptions();
    // Stores the update time now, the black-list version, and each date that is not 0.
    void SetUpdateInfo(ServiceSystemInfoRequest record);

    // ---- ScanLogs ----------------------------------------------------------------------
    // Upsert by task id: a positive task id already stored updates its row (scan type,
    // end, counts, completion, end state); otherwise a row is inserted.
    static void SaveScanLog(const ScanLog& record, const Connection& connection);
    void StoreScanLog(const ScanLog& record);
    // At start: closes every log that never ended (the real-time log excepted) as cut
    // short (ScanEndCutShort): not completed, ended at the last moment its task was known
    // to run (its start when none was kept; the start-up time when it has neither), with
    // the counts kept then but at least as many scanned and infected objects as it has
    // detail rows. Makes the real-time log (task id 1) when it is missing.
    void InitScanLogs();
    // What a running task had done at a moment it was known to run.
    struct ScanLogProgress {
        std::int64_t taskId = 0;
        std::int64_t scanned = 0;
        std::int64_t infected = 0;
        std::int64_t at = 0;  // seconds since 1970
    };
    // Each running task's counts and the moment (column LastRunningDate), in one write, so
    // that a log the service's death cuts short ends then with what its task had scanned;
    // a log that ended is left as it is.
    void SaveScanLogsProgress(const std::vector<ScanLogProgress>& running);
    ScanLog GetScanLogByTaskId(std::int64_t taskId);
    ScanLog GetLastScanLog(std::int32_t scanType);  // ended, latest start
    ScanLog GetRealTimeScanLog();
    std::vector<ScanLog> GetScanLogsByTypeAndState(std::int32_t scanType);  // not completed
    std::vector<ScanLog> GetScanLogsPage(std::int32_t skip);
    std::int32_t CountScanLogsByEndDate();  // rows whose EndDate is 0
    void SetScanLogCompleted(std::int64_t taskId);
    // Keeps the newest `keep` ended scan logs of `owner` (root's: the tasks without an
    // owner, the real-time log aside) and deletes the older ones with their detail rows and
    // owner rows, in one unit; the number of logs deleted. Running tasks are kept.
    std::int32_t PruneScanLogs(std::uint32_t owner, std::int32_t keep);

    // ---- Owners: what an ordinary user may list ----------------------------------------
    // The user (not root) who started a task; a task without one is the administrators'.
    void SetTaskOwner(std::int64_t taskId, std::uint32_t uid);
    std::optional<std::uint32_t> GetTaskOwner(std::int64_t taskId);
    // The reads above restricted to the tasks of one user.
    std::vector<ScanLog> GetScanLogsPageOf(std::uint32_t uid, std::int32_t skip);
    std::vector<ScanLog> GetScanLogsByTypeAndStateOf(std::uint32_t uid, std::int32_t scanType);
    ScanLog GetLastScanLogOf(std::uint32_t uid, std::int32_t scanType);
    std::vector<ScanLogDetail> GetScanLogDetailsPageOf(std::uint32_t uid, std::int32_t skip);

    // ---- ScanLogDetails ----------------------------------------------------------------
    // Inserts the row as `owner`'s, whose bound it is kept within (the task's owner; for a
    // real-time detection the user whose open or write found it, else the detected file's
    // owner), with the detected file's owner for a real-time detection; returns its row id.
    static std::int64_t InsertScanLogDetail(const ScanLogDetail& record, std::uint32_t owner,
                                            const Connection& connection,
                                            std::optional<std::uint32_t> fileOwner = std::nullopt);
    // The detection row `rowId` records happened again: its CreationTime becomes `time`.
    // False, nothing written, when the row is gone (pruned or deleted).
    static bool RenewScanLogDetail(std::int64_t rowId, std::int64_t time,
                                   const Connection& connection);
    // Keeps the newest `keep` rows of task `taskId` that are `owner`'s and deletes the older
    // ones (the real-time log's rows, per user they are counted against).
    static void PruneScanLogDetails(std::int64_t taskId, std::uint32_t owner, std::int32_t keep,
                                    const Connection& connection);
    bool HasScanLogDetails();
    std::vector<ScanLogDetail> GetScanLogDetailsPage(std::int32_t skip);
    std::vector<ScanLogDetail> GetScanLogDetailsByTask(std::int64_t taskId, std::int32_t skip);

    // ---- Quarantine --------------------------------------------------------------------
    static void InsertQuarantineEntry(const Quarantine& record, const Connection& connection);
    void AddQuarantineEntry(const Quarantine& record);
    // One unit for the list; a failing insert leaves the ones before it stored.
    void AddQuarantineEntries(const std::vector<Quarantine>& records);
    Quarantine GetQuarantineById(const std::u16string& id);
    Quarantine GetQuarantineByName(const std::u16string& name);
    std::vector<Quarantine> GetQuarantinePage(std::int32_t skip);
    // The Id of every row.
    std::vector<std::u16string> GetQuarantineIds();
    // Also the item's owners.
    static void DeleteQuarantineEntry(const std::u16string& id, const Connection& connection);
    // The user a quarantined item is counted against (who asked for the scan, or the
    // file's owner for a real-time detection) and the owner of the file it was; both may
    // list it. An item without owners is the administrators'.
    static void SetQuarantineOwner(const std::u16string& id, std::uint32_t uid,
                                   std::uint32_t fileUid, const Connection& connection);
    // Id and counted user of every item that has owners.
    std::vector<std::pair<std::u16string, std::uint32_t>> GetQuarantineOwners();
    // The owner of the file an item was (root for an item without owners).
    std::uint32_t GetQuarantineFileOwner(const std::u16string& id);
    std::vector<Quarantine> GetQuarantinePageOf(std::uint32_t uid, std::int32_t skip);

    // ---- WhiteList, RemovableDiskWhiteList ----------------------------------------------
    std::vector<WhiteListData> GetWhiteList();  // rows not marked removed
    std::vector<WhiteListData> GetAllWhiteList();
    // Returns the Id the new row was given.
    static std::int32_t InsertWhiteListEntry(const WhiteListData& record,
                                             const Connection& connection);
    void AddWhiteListEntry(const WhiteListData& record);
    void AddWhiteListEntries(const std::vector<WhiteListData>& records);
    static void DeleteWhiteListEntry(const std::int32_t& id, const Connection& connection);
    void RemoveWhiteListEntry(const std::int32_t& id);
    std::vector<RemovableDiskWhiteListData> GetRemovableDiskWhiteList();
    // Adds the volume unless its serial number (exact text) is listed.
    static void AddRemovableDiskWhiteListEntry(const RemovableDiskWhiteListData& record,
                                               const Connection& connection);
    static void DeleteRemovableDiskWhiteListEntry(const std::int32_t& id,
                                                  const Connection& connection);

    // ---- NetFilterLogs -----------------------------------------------------------------
    void InsertNetFilterLog(const NetFilterLog& record);
    std::vector<NetFilterLog> GetNetFilterLog(const std::string& address);
    bool HasNetFilterLog(const std::string& address, const std::int64_t& databaseVersion);
    std::vector<NetFilterLog> GetNetFilterLogsPage(std::int32_t skip);
    void DeleteNetFilterLog(const std::u16string& id);
    void DeleteAllNetFilterLogs();
    // For a caller that writes many rows in one unit (the block log): the rows of any of
    // the addresses, and many rows added, a few statements for the whole list.
    static std::vector<NetFilterLog> GetNetFilterLogs(const std::vector<std::string>& addresses,
                                                      const Connection& connection);
    static void InsertNetFilterLogs(const std::vector<NetFilterLog>& records,
                                    const Connection& connection);
    // Keeps the newest `keep` rows and deletes the older ones.
    static void PruneNetFilterLogs(std::int32_t keep, const Connection& connection);

    // ---- Analysis ----------------------------------------------------------------------
    // Stores the submission as given (its Size is the caller's: the service reads no file
    // for it here), with the time now and status 1.
    void AddAnalysis(const ServiceSendToAnalysisRequest& submission);
    static void InsertAnalysis(const ServiceSendToAnalysisRequest& submission,
                               const Connection& connection);
    std::vector<ServiceSendToAnalysisRequest> GetAnalysisList();
    void UpdateAnalysisStatus(const std::u16string& id, std::int32_t status,
                              const std::u16string& uniqueId);

    // ---- DataShredder ------------------------------------------------------------------
    // Adds each path (PathName, exact text) that is not listed yet, in one unit.
    void AddDataShredderEntries(const std::vector<ServiceSetShredderMethodsRequest>& records);
    static void AddDataShredderEntry(const ServiceSetShredderMethodsRequest& record,
                                     const Connection& connection);
    std::vector<ServiceSetShredderMethodsRequest> GetDataShredderEntries();

    // ---- TimerDuty ---------------------------------------------------------------------
    // Tasks as stored; their CustomScanPaths come only from GetTimerDutyCustomScans.
    std::vector<ServiceSetTimerSettingsRequest> GetTimerDuties();
    // Inserts the task and, when that stored a row, one TimerDutyCustomScan row per path.
    static void InsertTimerDuty(const ServiceSetTimerSettingsRequest& task,
                                const Connection& connection);

    // ---- SuspiciousFiles ---------------------------------------------------------------
    SuspiciousFileRecord GetSuspiciousFileByHash(const std::u16string& hash);
    void InsertSuspiciousFile(const SuspiciousFileRecord& record);
    static void UpdateSuspiciousFile(const SuspiciousFileRecord& record,
                                     const Connection& connection);
    void DeleteAllSuspiciousFiles();

    // ---- TimerDuty, TimerDutyCustomScan --------------------------------------------------
    std::vector<TimerDutyCustomScanRow> GetTimerDutyCustomScans();
    // Also the task's owner row.
    static void DeleteTimerDuty(const std::int32_t& id, const Connection& connection);
    // Who stored a task, replacing what was kept for its GUID; a task stored before owners
    // were kept has no row.
    static void SetTimerDutyOwner(const TimerDutyOwnerRow& owner, const Connection& connection);
    std::vector<TimerDutyOwnerRow> GetTimerDutyOwners();
    // The task (InsertTimerDuty) and its owner (for the task's GUID) in one transaction;
    // returns the task's row Id.
    std::int32_t AddTimerDuty(const ServiceSetTimerSettingsRequest& task, std::uint32_t uid,
                              std::uint32_t gid);
    // The stored task with the task's Id changed to it: its row, its paths (CustomScanPaths
    // replace those kept under its GUID) and its owner, in one transaction. False, with
    // nothing written, when no row has that Id.
    bool UpdateTimerDuty(const ServiceSetTimerSettingsRequest& task, std::uint32_t uid,
                         std::uint32_t gid);

  private:
    // A new connection to the main database; the caller holds the lock.
    Connection Open(std::int32_t openFlags) const;
    template <typename Body>
    decltype(auto) Reading(Body&& body);
    template <typename Body>
    decltype(auto) Writing(Body&& body);
    // Reading, answered from memo while no commit has changed the file since it was filled.
    template <typename T, typename Body>
    T ReadingRemembered(Remembered<T>& memo, Body&& body);

    Kestrin::Concurrency::CriticalSection lock_;
    std::u16string path_;
    std::chrono::milliseconds busyTimeout_;
    Slot reader_{Kestrin::Data::Sqlite::kOpenReadOnly, {}, 0};   // guarded by lock_
    Slot writer_{Kestrin::Data::Sqlite::kOpenReadWrite, {}, 0};  // guarded by lock_
    // Asked by every status request; it changes only with an update.
    Remembered<std::int64_t> databaseDate_;  // guarded by lock_
    // Changes of the file told so far: by this object's writes and by the watch.
    std::atomic<std::uint64_t> changes_{0};
    // The watch of the database's folder, set by the first remembered read of a path;
    // declared after what its thread touches, so that it ends first.
    std::unique_ptr<platform::FileChangeWatch> watch_;  // guarded by lock_
};

}  // namespace Velnor::Database
