#include "detection_records.h"

#include <ctime>
#include <exception>
#include <utility>

#include "platform/text.h"

namespace Velnor::Threats {

namespace {

constexpr auto kFoldWithin = std::chrono::minutes(1);
// Keys of rows that may be renewed, at most; beyond, those not seen within the minute go.
constexpr size_t kKeptRows = 4096;
// The writings of one user's lines a minute (a detection's lines, a count, a later line).
constexpr size_t kWritingsAMinute = 10;

}  // namespace

DetectionRecords::DetectionRecords(Database::ServiceDatabase& database,
                                   std::function<void(std::string_view)> log,
                                   std::function<int32_t()> keepPerUser)
    : database_(database),
      log_(std::move(log)),
      keepPerUser_(std::move(keepPerUser)),
      lines_(
          [this](std::string_view line) {
              if (log_) log_(line);
          },
          {kFoldWithin, kKeptRows, kWritingsAMinute}) {}

DetectionRecords::Whose DetectionRecords::WhoseOf(uint32_t fileOwner,
                                                  const std::optional<Finder>& finder) {
    if (!finder)
        return {fileOwner, "Detections in files of uid " + std::to_string(fileOwner), fileOwner};
    return {finder->uid,
            std::string("Detections in files ") + (finder->wrote ? "written" : "opened") +
                " by uid " + std::to_string(finder->uid),
            fileOwner};
}

void DetectionRecords::Record(const ScanLogDetail& row, const Whose& whose, ActionTaken taken,
                              std::string_view occasion, std::vector<std::string> lines) {
    std::lock_guard hold(lock_);
    const Kestrin::RepeatedLines::Share share{whose.budget, platform::ToUtf8(row.FileName)};
    // One content (its MD5) at one path, found one way by one user, one threat and one
    // outcome; a detection that names no content, or made a quarantine item, is its own.
    // Another user's detection of the same file is never folded into this one's repeats.
    const bool foldable = taken != ActionTaken::Quarantined && !row.Fingerprint.empty();
    std::string key;
    bool fold = false;
    if (foldable) {
        key = share.path + '\0' + platform::ToUtf8(row.Fingerprint) + '\0' +
              platform::ToUtf8(row.MalwareName) + '\0' + std::to_string(row.Action) + '\0' +
              std::string(occasion) + '\0' + share.budget;
        fold = !lines_.Note(key, std::move(lines), share);
    } else {
        lines_.Note(std::move(lines), share);
    }
    Store(row, whose, key, fold, share);
}

void DetectionRecords::Later(const Whose& whose, const std::u16string& path,
                             std::string_view line) {
    Fold({whose.budget, platform::ToUtf8(path)}, line);
}

void DetectionRecords::LogStartedProgram(uint32_t user, const std::u16string& path,
                                         std::string_view line) {
    Fold({"Detections in programs started by uid " + std::to_string(user), platform::ToUtf8(path)},
         line);
}

void DetectionRecords::Fold(const Kestrin::RepeatedLines::Share& share, std::string_view line) {
    // A key no detection's is: those begin with their path.
    lines_.Note('\0' + share.path + '\0' + std::string(line) + '\0' + share.budget,
                std::vector<std::string>{std::string(line)}, share);
}

void DetectionRecords::Store(const ScanLogDetail& row, const Whose& whose, const std::string& key,
                             bool fold, const Kestrin::RepeatedLines::Share& share) {
    const Clock::time_point now = Clock::now();
    try {
        ScanLog realTime = database_.GetRealTimeScanLog();
        Database::ServiceDatabase::WriteUnit unit(database_);
        const Database::ServiceDatabase::Connection& c = unit.GetConnection();
        // The row, the bound and the count in one transaction: one sync of the disk.
        Database::ServiceDatabase::Transaction transaction(c);
        auto kept = key.empty() ? rows_.end() : rows_.find(key);
        const bool renewed =
            fold && kept != rows_.end() &&
            Database::ServiceDatabase::RenewScanLogDetail(kept->second.rowId, row.CreationTime, c);
        if (!renewed) {
            // Under the real-time log as it stands now.
            ScanLogDetail stored = row;
            if (realTime.ScanType == ScanTypeRealTime) stored.TaskId = realTime.TaskId;
            const int64_t rowId = Database::ServiceDatabase::InsertScanLogDetail(
                stored, whose.counted, c, whose.fileOwner);
            const int32_t keep = keepPerUser_ ? keepPerUser_() : 1000;
            Database::ServiceDatabase::PruneScanLogDetails(stored.TaskId, whose.counted, keep, c);
            if (!key.empty()) {
                if (rows_.size() >= kKeptRows) Forget(now);
                kept = rows_.insert_or_assign(key, Kept{rowId, now}).first;
            }
        }
        if (kept != rows_.end()) kept->second.seen = now;
        if (realTime.ScanType == ScanTypeRealTime) {
            ++realTime.InfectedObjectsCount;
            Database::ServiceDatabase::SaveScanLog(realTime, c);
        }
        transaction.Commit();
    } catch (const std::exception& error) {
        // A row written before the failure is rolled back: the next one is inserted anew.
        if (!key.empty()) rows_.erase(key);
        lines_.Note({std::string("The real-time detection was not recorded: ") + error.what()},
                    share);
    }
}

void DetectionRecords::Forget(Clock::time_point now) {
    std::erase_if(rows_, [&](const auto& entry) { return now - entry.second.seen >= kFoldWithin; });
    // Still full (thousands of files detected within the minute): the next repeats make
    // rows of their own, within their user's bound.
    if (rows_.size() >= kKeptRows) rows_.clear();
}

}  // namespace Velnor::Threats
