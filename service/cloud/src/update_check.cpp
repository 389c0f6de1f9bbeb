#include "velnor/cloud/update_check.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <climits>

#include "kestrin/encoding.h"
#include "kestrin/json.h"
#include "platform/text.h"

namespace Velnor::Cloud {

std::string BuildCheckBody(const CheckRequestFacts& facts, bool full) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const std::string device = facts.deviceUniqueId.empty()
                                   ? std::string("undefined")
                                   : platform::ToUtf8(facts.deviceUniqueId);
    writer.StartObject();
    writer.Key("DeviceUniqueId");
    writer.String(device.c_str(), static_cast<rapidjson::SizeType>(device.size()));
    Kestrin::Json::WriteInt(writer, "OperatingSystem", facts.operatingSystem);
    Kestrin::Json::WriteInt(writer, "UpdateChannel", facts.updateChannel);
    Kestrin::Json::WriteInt(writer, "Architecture", 2);
    Kestrin::Json::WriteInt(writer, "AppType", 2);
    writer.Key("Language");
    writer.String("en");
    Kestrin::Json::WriteInt(writer, "Apiversion", static_cast<int32_t>(kProgramBuild));
    Kestrin::Json::WriteInt(writer, "GmsVersion", facts.gmsVersion);
    Kestrin::Json::WriteInt(writer, "GbsVersion", facts.gbsVersion);
    Kestrin::Json::WriteInt(writer, "PesVersion", facts.pesVersion);
    Kestrin::Json::WriteInt(writer, "UasVersion", facts.uasVersion);
    Kestrin::Json::WriteInt(writer, "Products", facts.products);
    if (!full) {
        writer.Key("VelnorVersion");
        writer.String(kProgramVersionText);
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::optional<CheckAnswer> ParseCheckAnswer(std::string_view body) {
    // The answer passes through UTF-16 and back, so text that is not UTF-8 reads as empty.
    const std::string text =
        platform::ToUtf8(Kestrin::Encoding::FromUtf8Trimmed(body));
    if (text.empty()) return std::nullopt;
    const Kestrin::Json::Document document = Kestrin::Json::Parse(text);
    if (!document.Ok() || !document.Root().IsObject()) return std::nullopt;
    const Kestrin::Json::ReaderView view = document.View();
    CheckAnswer answer;
    answer.apiVersion = Kestrin::Json::GetInt64(view, "ApiVersion");
    answer.databaseVersion = Kestrin::Json::GetInt64(view, "DatabaseVersion");
    answer.consecutive = Kestrin::Json::GetBool(view, "IsConsecutiveUpdate");
    answer.databaseDate = Kestrin::Json::GetInt64(view, "DatabaseDate");
    answer.programDate = Kestrin::Json::GetInt64(view, "ProgramDate");
    answer.fullDatabase = Kestrin::Json::GetBool(view, "GetFullDatabase");
    answer.attachmentId = Kestrin::Json::GetString(view, "AttachmentId");
    answer.cloudScanHashMB = Kestrin::Json::GetInt32(view, "CloudScanHashMB");
    answer.cloudScanFileMB = Kestrin::Json::GetInt32(view, "CloudScanFileMB");
    answer.clearCache = Kestrin::Json::GetBool(view, "ClearCSNCache");
    answer.cloudScanType = Kestrin::Json::GetInt32(view, "CloudScanType");
    const rapidjson::Value* versions = nullptr;
    if (Kestrin::Json::FindMember(view, "DatabaseVersions", versions) && versions->IsArray()) {
        for (const rapidjson::Value& element : versions->GetArray()) {
            if (answer.databaseVersions.size() == kMaxDatabaseVersions) break;
            // A version names a folder and a URL path: only positive 32-bit integers.
            if (!element.IsInt64()) continue;
            const int64_t version = element.GetInt64();
            if (version < 1 || version > INT32_MAX) continue;
            answer.databaseVersions.push_back(version);
        }
    }
    return answer;
}

namespace {

// The answer's facts with the update flags decided from them.
UpdateCheckResult ResultOf(const CheckAnswer& answer, bool program, bool database) {
    UpdateCheckResult result;
    result.programUpdate = program;
    result.databaseUpdate = database;
    result.apiVersion = answer.apiVersion;
    result.databaseVersion = answer.databaseVersion;
    result.consecutive = answer.consecutive;
    result.databaseDate = answer.databaseDate;
    result.programDate = answer.programDate;
    result.databaseVersions = answer.databaseVersions;
    result.fullDatabase = answer.fullDatabase;
    result.attachmentId = answer.attachmentId;
    result.clearCache = answer.clearCache;
    return result;
}

}  // namespace

UpdateCheckResult Decide(const CheckAnswer& answer, int32_t gmsVersion) {
    const bool program = answer.apiVersion > kProgramBuild;
    bool database = gmsVersion < answer.databaseVersion || answer.fullDatabase;
    // The patch road with nothing to fetch would end without a set.
    if (database && !answer.fullDatabase && !program && answer.consecutive &&
        answer.databaseVersions.empty())
        database = false;
    if (!program && !database) return {};
    return ResultOf(answer, program, database);
}

UpdateCheckResult DecideFullDatabase(const CheckAnswer& answer) {
    if (!answer.fullDatabase) return {};
    UpdateCheckResult result = ResultOf(answer, false, true);
    // Members of the regular check's answer only.
    result.databaseVersions.clear();
    result.clearCache = false;
    return result;
}

}  // namespace Velnor::Cloud
