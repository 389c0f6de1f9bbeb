// The update check's wire forms: the JSON body the service sends to the update server,
// the answer it reads back and the decision drawn from it. Pure functions, no I/O.
//
// Answers are outside input: a missing member or one of another type reads as 0, false or
// empty; "DatabaseVersions" keeps only integer elements from 1 to INT32_MAX (others are
// skipped) and at most kMaxDatabaseVersions of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velnor::Cloud {

// The program's own build number, as the server knows it.
inline constexpr int64_t kProgramBuild = 535;
inline constexpr char kProgramVersionText[] = "1.0.0.535";
// More patches than this in one answer are left for the next run.
inline constexpr size_t kMaxDatabaseVersions = 64;

// What the request body says about this machine and its databases.
struct CheckRequestFacts {
    std::u16string deviceUniqueId;  // "undefined" is sent when empty
    int32_t operatingSystem = 0;
    int32_t updateChannel = 3;
    int32_t gmsVersion = 0, gbsVersion = 0, pesVersion = 0, uasVersion = 0;
    int32_t products = 0;
};

// The "CheckUpdate" body, or with full set the "CheckFullDatabaseUpdate" body (no
// "VelnorVersion"): one compact JSON object, members in the protocol's order.
std::string BuildCheckBody(const CheckRequestFacts& facts, bool full);

struct CheckAnswer {
    int64_t apiVersion = 0;
    int64_t databaseVersion = 0;
    bool consecutive = false;
    int64_t databaseDate = 0;
    int64_t programDate = 0;
    bool fullDatabase = false;
    std::u16string attachmentId;
    int32_t cloudScanHashMB = 0;
    int32_t cloudScanFileMB = 0;
    bool clearCache = false;
    int32_t cloudScanType = 0;
    std::vector<int64_t> databaseVersions;
};

// The answer body read as above; nullopt when it is empty or not a JSON object.
std::optional<CheckAnswer> ParseCheckAnswer(std::string_view body);

struct UpdateCheckResult {
    bool programUpdate = false;
    bool databaseUpdate = false;
    int64_t apiVersion = 0;
    int64_t databaseVersion = 0;
    bool consecutive = false;
    int64_t databaseDate = 0;
    int64_t programDate = 0;
    std::vector<int64_t> databaseVersions;
    bool fullDatabase = false;
    std::u16string attachmentId;
    bool clearCache = false;

    bool Any() const { return programUpdate || databaseUpdate; }
};

// What an answer means for an engine at gmsVersion. A program update is a build above ours;
// a database update is a newer "DatabaseVersion" or a demanded complete database. A newer
// version that can only be reached by patches, with no patch listed, is no update.
// With neither, the result is all zero.
UpdateCheckResult Decide(const CheckAnswer& answer, int32_t gmsVersion);
// What an answer to the complete-database question means: a database update of the complete
// database when it demands one ("GetFullDatabase"), else all zero.
UpdateCheckResult DecideFullDatabase(const CheckAnswer& answer);

}  // namespace Velnor::Cloud
