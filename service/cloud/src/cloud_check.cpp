// The hash check and the sample upload: both send what waits for the cloud and settle the
// waiting files with the verdicts of the same answer form.
#include "velnor/cloud/cloud_check.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdexcept>

#include "kestrin/encoding.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "kestrin/guid.h"
#include "kestrin/json.h"
#include "kestrin/string_util.h"
#include "velnor/database/service_database.h"

namespace Velnor::Cloud {
namespace {

using Kestrin::StringUtil::CompareIgnoreCase;

constexpr uint8_t kVerdictClean = 3;
constexpr uint8_t kVerdictInfected = 4;

void WriteText(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text) {
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

// Inserts the row, or updates the row that already has its FileHash.
void StoreSuspiciousFile(Database::ServiceDatabase& database,
                         const Database::SuspiciousFileRecord& row) {
    Database::SuspiciousFileRecord existing = database.GetSuspiciousFileByHash(row.FileHash);
    if (existing.FileHash.empty()) {
        database.InsertSuspiciousFile(row);
        return;
    }
    existing.FileHash = row.FileHash;
    existing.FileName = row.FileName;
    existing.MalwareName = row.MalwareName;
    Database::ServiceDatabase::WriteUnit unit(database);
    Database::ServiceDatabase::UpdateSuspiciousFile(existing, unit.GetConnection());
}

// The verdict's own road: the suspicious row and the caches of the content and its paths.
void RecordVerdict(CloudHost& host, const std::u16string& md5, const CloudVerdict& verdict,
                   const CloudScanEntry& waiting, bool cacheClean) {
    if (verdict.infected) {
        StoreSuspiciousFile(host.Database(), {0, md5, {}, verdict.threatName});
        host.UpdateHashVerdict(md5, kVerdictInfected);
        for (const std::u16string& path : waiting.paths) host.RemoveScanResult(path);
    } else if (cacheClean) {
        host.UpdateHashVerdict(md5, kVerdictClean);
        for (const std::u16string& path : waiting.paths) host.CacheCleanResult(path);
    }
}

// Every waiting path of one task's record: a detection of the real-time log, and the
// counters and events of the task that waits for it; then the record goes.
void SettleRecord(CloudHost& host, const CloudSettings& settings, int64_t taskId,
                  const std::u16string& md5, const CloudVerdict& verdict,
                  const CloudScanEntry& waiting, int64_t size) {
    for (const std::u16string& path : waiting.paths) {
        CloudFileResult result{waiting.taskId, taskId, path, md5, verdict.threatName, size,
                               verdict.infected};
        if (taskId == settings.realTimeTaskId && verdict.infected) {
            host.ReportRealTimeInfection(result);
            CloudDetection detection;
            detection.taskId = settings.realTimeTaskId;
            if (settings.suggestedAction == 0) detection.quarantineId = Kestrin::Guid::NewGuidString();
            detection.size = size;
            detection.path = path;
            detection.reason = verdict.threatName;
            detection.md5 = md5;
            host.HandleDetection(detection);
            host.RecordRealTimeDetection(detection);
        }
        host.CountCloudResult(result);
    }
    host.TakeCloudScanEntries(md5);
}

// A verdict is about the content: it settles the files of every task waiting for that MD5
// (another task's files would otherwise wait for an answer that has come), each record
// once, the asking task's first.
void SettleWaitingFiles(CloudHost& host, const CloudSettings& settings, int64_t taskId,
                        const std::u16string& md5, const CloudVerdict& verdict,
                        const CloudScanEntry& waiting, int64_t size, bool cacheClean) {
    SettleRecord(host, settings, taskId, md5, verdict, waiting, size);
    // Each round takes one record out of the table; the bound holds against a host whose
    // table does not shrink.
    constexpr int kMostRecords = 1 << 16;
    int rounds = 0;
    for (CloudScanEntry other = host.FindCloudScanEntry(md5);
         other.taskId != 0 && ++rounds <= kMostRecords; other = host.FindCloudScanEntry(md5)) {
        RecordVerdict(host, md5, verdict, other, cacheClean);
        SettleRecord(host, settings, taskId, md5, verdict, other, size);
    }
}

// The index of the file asked about under md5, or -1.
ptrdiff_t FindAsked(const std::vector<PendingFile>& files, const std::u16string& md5) {
    for (size_t i = 0; i < files.size(); ++i)
        if (CompareIgnoreCase(files[i].md5, md5) == 0) return static_cast<ptrdiff_t>(i);
    return -1;
}

// The hexadecimal MD5 of the descriptor's first size bytes; empty when they cannot be read.
std::u16string DescriptorMd5(int fd, uint64_t size) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                     EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return {};
    std::vector<char> buffer(1 << 16);
    uint64_t offset = 0;
    while (offset < size) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - offset));
        const ssize_t got = ::pread(fd, buffer.data(), wanted, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {};
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
        offset += static_cast<uint64_t>(got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::u16string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += static_cast<char16_t>(kHex[digest[i] >> 4]);
        text += static_cast<char16_t>(kHex[digest[i] & 15]);
    }
    return text;
}

bool SameContentState(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::string BuildHashCheckBody(const std::vector<PendingFile>& files) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    Kestrin::Json::WriteInt(writer, "AgentType", kAgentType);
    writer.Key("FileHashes");
    writer.StartArray();
    for (const PendingFile& file : files) WriteText(writer, platform::ToUtf8(file.md5));
    writer.EndArray();
    writer.EndObject();
    return {buffer.GetString(), buffer.GetSize()};
}

std::optional<std::vector<CloudVerdict>> ParseCloudAnswer(std::string_view body) {
    const Kestrin::Json::Document document =
        Kestrin::Json::Parse(platform::ToUtf8(Kestrin::Encoding::FromUtf8Trimmed(body)));
    if (!document.Ok()) return std::nullopt;
    std::vector<CloudVerdict> verdicts;
    const rapidjson::Value& root = document.Root();
    if (!root.IsObject()) return verdicts;
    const rapidjson::Value* results = nullptr;
    if (!Kestrin::Json::FindMember(document.View(), "fileScanResults", results) ||
        !results->IsArray())
        return verdicts;
    for (const rapidjson::Value& element : results->GetArray()) {
        if (!element.IsObject()) continue;
        const Kestrin::Json::ReaderView view = document.ViewOf(element);
        CloudVerdict verdict;
        verdict.md5 = Kestrin::Json::GetString(view, "md5");
        verdict.infected = Kestrin::Json::GetBool(view, "isInfected");
        verdict.threatName = Kestrin::Json::GetString(view, "threatName");
        verdict.scanResult = Kestrin::Json::GetInt32(view, "scanResult");
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

void CloudHashCheck(CloudHost& host, const CloudBatch& batch) {
    std::vector<bool> settled(batch.files.size(), false);
    // Files already settled by a verdict are not counted a second time.
    auto completeRest = [&] {
        std::vector<PendingFile> rest;
        for (size_t i = 0; i < batch.files.size(); ++i)
            if (!settled[i]) rest.push_back(batch.files[i]);
        host.CompleteCloudScan(rest, batch.taskId);
    };
    try {
        const CloudSettings settings = host.Settings();
        Kestrin::Net::TransferLimits limits = settings.transfer;
        limits.totalTimeout = settings.hashCheckTimeout;
        Kestrin::Net::HttpRequest request(settings.tls, limits);
        request.SetUrl(settings.hashSubmissionUrl);
        request.SendJson(BuildHashCheckBody(batch.files));
        if (!request.Succeeded()) return completeRest();
        const auto verdicts = ParseCloudAnswer(request.ResponseBody());
        if (!verdicts) return completeRest();

        for (const CloudVerdict& verdict : *verdicts) {
            const ptrdiff_t index = FindAsked(batch.files, verdict.md5);
            // Not asked about, or already settled by an earlier verdict of this answer.
            if (index < 0 || settled[static_cast<size_t>(index)]) continue;
            const PendingFile& asked = batch.files[static_cast<size_t>(index)];
            const CloudScanEntry waiting = host.FindCloudScanEntry(asked.md5);
            bool cacheClean = verdict.scanResult == 0;
            if (!verdict.infected && verdict.scanResult != 0) {
                if (!batch.realTime && asked.size >= 0 &&
                    static_cast<uint64_t>(asked.size) <= settings.uploadLimitBytes) {
                    // The files stay waiting for the upload's verdict; with none waiting
                    // there is nothing to upload.
                    if (!waiting.paths.empty())
                        host.QueueSampleUpload({asked.md5, waiting.paths.front(), asked.size, batch.taskId});
                    settled[static_cast<size_t>(index)] = true;
                    continue;
                }
                cacheClean = false;
            }
            RecordVerdict(host, asked.md5, verdict, waiting, cacheClean);
            SettleWaitingFiles(host, settings, batch.taskId, asked.md5, verdict, waiting, asked.size,
                               cacheClean);
            settled[static_cast<size_t>(index)] = true;
        }
        // Files the answer gave no verdict for count as scanned and stop waiting.
        int64_t unjudged = 0;
        for (size_t i = 0; i < batch.files.size(); ++i) {
            if (settled[i]) continue;
            unjudged += static_cast<int64_t>(batch.files[i].paths.size());
            if (host.FindCloudScanEntry(batch.files[i].md5).taskId == batch.taskId)
                host.TakeCloudScanEntries(batch.files[i].md5);
            settled[i] = true;
        }
        if (unjudged > 0) host.CountUnjudgedFiles(batch.taskId, unjudged);
        host.EndTaskWhenSettled(batch.taskId);
    } catch (const std::exception&) {
        completeRest();
    }
}

void UploadSample(CloudHost& host, const SampleUploadEntry& entry) {
    bool settled = false;
    auto fail = [&] {
        if (!settled) host.CompleteCloudScan({PendingFile{entry.md5, {}, entry.size}}, entry.taskId);
    };
    try {
        const CloudSettings settings = host.Settings();
        const std::string path = platform::ToUtf8(entry.path);
        // The queued path may have been replaced since it was scanned: never follow a link,
        // never block on a FIFO, and send only the content that was judged.
        const platform::UniqueFd file{
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat before {};
        if (!file.Valid() || ::fstat(file.Get(), &before) != 0 || !S_ISREG(before.st_mode) ||
            static_cast<uint64_t>(before.st_size) > settings.uploadLimitBytes)
            return fail();
        const uint64_t size = static_cast<uint64_t>(before.st_size);
        if (CompareIgnoreCase(DescriptorMd5(file.Get(), size), entry.md5) != 0) return fail();

        Kestrin::Net::HttpRequest request(settings.tls, settings.transfer);
        request.SetUrl(settings.fileSubmissionUrl);
        request.AddDescriptorPart("file", file.Get(), size, path.substr(path.rfind('/') + 1), "");
        request.AddTextPart("fileSubmissionDto", "{\"AgentType\":2}");
        request.SendMultipart();
        struct stat after {};
        // A content changed while it was sent was not the one judged.
        if (!request.Succeeded() || ::fstat(file.Get(), &after) != 0 || !SameContentState(before, after))
            return fail();
        const auto verdicts = ParseCloudAnswer(request.ResponseBody());
        if (!verdicts) return fail();

        for (const CloudVerdict& verdict : *verdicts) {
            if (settled || CompareIgnoreCase(verdict.md5, entry.md5) != 0) continue;
            const CloudScanEntry waiting = host.FindCloudScanEntry(entry.md5);
            RecordVerdict(host, entry.md5, verdict, waiting, true);
            SettleWaitingFiles(host, settings, entry.taskId, entry.md5, verdict, waiting, entry.size,
                               true);
            settled = true;
        }
        if (!settled) {
            // No verdict for the sample: its files count as scanned and stop waiting.
            const CloudScanEntry waiting = host.TakeCloudScanEntries(entry.md5);
            settled = true;
            host.CountUnjudgedFiles(entry.taskId, static_cast<int64_t>(waiting.paths.size()));
        }
        host.EndTaskWhenSettled(entry.taskId);
    } catch (const std::exception&) {
        fail();
    }
}

}  // namespace Velnor::Cloud
