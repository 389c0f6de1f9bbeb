// Analysis submissions: a user's request to have a web site, an application or a file
// examined, sent to the update server; the outcome goes to the Analysis row and the clients.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdexcept>
#include <vector>
#include <optional>
#include <chrono>

#include "kestrin/encoding.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/user_files.h"
#include "kestrin/json.h"
#include "velnor/cloud/cloud_check.h"
#include "velnor/database/service_database.h"

namespace Velnor::Cloud {
namespace {

// The total time-out of the JSON-only submission.
constexpr std::chrono::seconds kAnalysisRequestTimeout{15};

void WriteMember(rapidjson::Writer<rapidjson::StringBuffer>& writer, const char* name,
                 const std::u16string& value) {
    const std::string text = platform::ToUtf8(value);
    writer.Key(name);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

// The server's unique id of an accepted submission; nullopt when the answer is not an object.
std::optional<std::u16string> AcceptedId(const Kestrin::Net::HttpRequest& request) {
    if (!request.Succeeded()) return std::nullopt;
    const std::u16string text = request.GetResponseText();
    if (text.empty()) return std::nullopt;
    const Kestrin::Json::Document document = Kestrin::Json::Parse(platform::ToUtf8(text));
    if (!document.Ok() || !document.Root().IsObject()) return std::nullopt;
    return Kestrin::Json::GetString(document.View(), "AnalysisUniqueId");
}

void Conclude(CloudHost& host, const std::u16string& id, const std::optional<std::u16string>& uniqueId) {
    const int32_t status = uniqueId ? kAnalysisAccepted : kAnalysisFailed;
    // Stored before it is told: a client that lists the submissions on the event finds them
    // as the event says.
    host.Database().UpdateAnalysisStatus(id, status, uniqueId ? *uniqueId : std::u16string());
    host.SendAnalysisStatus(id, status);
}

// Opens path for reading with the peer's file-system ids and groups; -1 when the peer may
// not read it.
int OpenAsPeer(const std::string& path, const PeerCredentials& peer) {
    const platform::UserIdentity user{peer.uid, peer.gid,
                                      std::vector<gid_t>(peer.groups.begin(), peer.groups.end())};
    return platform::OpenAsUser(path, O_RDONLY | O_NONBLOCK, user).Release();
}

}  // namespace

std::string BuildAnalysisJson(const ServiceSendToAnalysisRequest& record) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    WriteMember(writer, "Id", record.Id);
    WriteMember(writer, "FileName", record.FileName);
    WriteMember(writer, "Email", record.Email);
    WriteMember(writer, "Symptoms", record.Symptoms);
    WriteMember(writer, "Description", record.Description);
    WriteMember(writer, "Source", record.Source);
    WriteMember(writer, "SiteAddress", record.SiteAddress);
    Kestrin::Json::WriteInt(writer, "WebSiteType", record.WebSiteType);
    WriteMember(writer, "ApplicationName", record.ApplicationName);
    WriteMember(writer, "ApplicationGoal", record.ApplicationGoal);
    Kestrin::Json::WriteInt(writer, "AnalysisType", record.AnalysisType);
    writer.EndObject();
    return {buffer.GetString(), buffer.GetSize()};
}

std::string ShownFileName(const std::u16string& fileName) {
    const size_t cut = fileName.find_last_of(u"\\/:");
    return platform::ToUtf8(cut == std::u16string::npos ? fileName : fileName.substr(cut + 1));
}

void SendAnalysisRequest(CloudHost& host, const ServiceSendToAnalysisRequest& record) {
    std::optional<std::u16string> uniqueId;
    try {
        const CloudSettings settings = host.Settings();
        Kestrin::Net::TransferLimits limits = settings.transfer;
        limits.totalTimeout = kAnalysisRequestTimeout;
        Kestrin::Net::HttpRequest request(settings.tls, limits);
        request.SetUrl(settings.analysisBaseUrl + "/api/AnalysisFiles/V1/AnalizeFromClient");
        request.SendJson(BuildAnalysisJson(record));
        uniqueId = AcceptedId(request);
    } catch (const std::exception&) {
        uniqueId.reset();
    }
    Conclude(host, record.Id, uniqueId);
}

void UploadAnalysisFile(CloudHost& host, const ServiceSendToAnalysisRequest& record,
                        const PeerCredentials& peer) {
    std::optional<std::u16string> uniqueId;
    try {
        const CloudSettings settings = host.Settings();
        // The file is read with the asking user's rights: the service sends nothing that
        // user could not read.
        const platform::UniqueFd file{OpenAsPeer(platform::ToUtf8(record.FileName), peer)};
        struct stat status {};
        if (file.Valid() && ::fstat(file.Get(), &status) == 0 && S_ISREG(status.st_mode)) {
            Kestrin::Net::HttpRequest request(settings.tls, settings.transfer);
            request.SetUrl(settings.analysisBaseUrl + "/api/AnalysisFiles/V1/PostFile");
            request.AddDescriptorPart("file", file.Get(), static_cast<uint64_t>(status.st_size),
                                      ShownFileName(record.FileName), "");
            request.AddTextPart("args", BuildAnalysisJson(record));
            request.SendMultipart();
            uniqueId = AcceptedId(request);
        }
    } catch (const std::exception&) {
        uniqueId.reset();
    }
    Conclude(host, record.Id, uniqueId);
}

}  // namespace Velnor::Cloud
