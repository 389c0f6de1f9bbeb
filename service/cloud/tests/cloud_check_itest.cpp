// The cloud hash check, the sample upload and the analysis submissions against a fake
// cloud server on 127.0.0.1 with a test authority, over a real service database and a
// small host that keeps one scan task and the pending cloud-check table in memory.
#include "velnor/cloud/cloud_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "kestrin/encoding.h"
#include "kestrin/string_util.h"
#include "platform/text.h"
#include "platform/testing/digests.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_certificates.h"
#include "platform/testing/test_http_server.h"
#include "velnor/database/init_database.h"
#include "velnor/database/service_database.h"

namespace Velnor::Cloud {
namespace {

using Kestrin::Encoding::FromUtf8;
using platform::ToUtf8;
using testing_support::Reply;

constexpr int64_t kTask = 1000;
constexpr int64_t kRealTimeTask = 7;

Reply Answer(const std::string& status, const std::string& body) {
    return testing_support::JsonReply(status, body);
}

std::string Verdict(const std::string& md5, bool infected, const std::string& threat,
                    int scanResult) {
    return "{\"id\":\"x\",\"isInfected\":" + std::string(infected ? "true" : "false") +
           ",\"md5\":\"" + md5 + "\",\"threatName\":" + threat +
           ",\"scanResult\":" + std::to_string(scanResult) + "}";
}

std::string Results(const std::vector<std::string>& verdicts) {
    std::string list;
    for (const std::string& v : verdicts) list += (list.empty() ? "" : ",") + v;
    return "{\"fileScanResults\":[" + list + "]}";
}

// The fake cloud and update server: one answer per path, every request kept.
class FakeCloud {
  public:
    explicit FakeCloud(const testing_support::Certificate& certificate)
        : server_([this](const std::string& request) { return Reply(request); }, &certificate) {}

    std::string Url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(server_.Port()) + path;
    }
    void Set(const std::string& path, testing_support::Reply reply) {
        std::lock_guard lock(lock_);
        replies_[path] = std::move(reply);
    }
    // Requests whose request line names path.
    std::vector<std::string> Requests(const std::string& path) {
        std::vector<std::string> found;
        for (const std::string& r : server_.Requests())
            if (r.rfind("POST " + path + " ", 0) == 0) found.push_back(r);
        return found;
    }

  private:
    testing_support::Reply Reply(const std::string& request) {
        std::lock_guard lock(lock_);
        for (const auto& [path, reply] : replies_)
            if (request.rfind("POST " + path + " ", 0) == 0) return reply;
        return Answer("404 Not Found", "");
    }
    std::mutex lock_;
    std::map<std::string, testing_support::Reply> replies_;
    testing_support::TestHttpServer server_;
};

// One scan task, the pending table and everything the client hands the service.
class TestCloudHost final : public CloudHost {
  public:
    explicit TestCloudHost(const std::string& folder) {
        InitDatabase(database, Database::DatabasePaths::In(FromUtf8(folder)),
                     [](const std::u16string&) {});
    }

    CloudSettings Settings() override { return settings; }
    Database::ServiceDatabase& Database() override { return database; }

    CloudScanEntry FindCloudScanEntry(const std::u16string& md5) override {
        std::lock_guard lock(lock_);
        for (auto& [task, files] : pending)
            for (PendingFile& file : files)
                if (Kestrin::StringUtil::CompareIgnoreCase(file.md5, md5) == 0)
                    return {task, file.paths};
        return {};
    }
    CloudScanEntry TakeCloudScanEntries(const std::u16string& md5) override {
        std::lock_guard lock(lock_);
        for (auto& [task, files] : pending)
            for (auto it = files.begin(); it != files.end(); ++it)
                if (Kestrin::StringUtil::CompareIgnoreCase(it->md5, md5) == 0) {
                    CloudScanEntry entry{task, it->paths};
                    files.erase(it);
                    return entry;
                }
        return {};
    }
    void CompleteCloudScan(const std::vector<PendingFile>& files, int64_t taskId) override {
        completions.push_back(files);
        for (const PendingFile& file : files) {
            const CloudScanEntry entry = TakeCloudScanEntries(file.md5);
            for (const std::u16string& path : entry.paths) {
                errors.push_back(path);
                if (taskId == kTask) --task.pendingCloud, ++task.scanned;
            }
        }
        EndTaskWhenSettled(taskId);
    }

    void CountUnjudgedFiles(int64_t taskId, int64_t count) override {
        if (taskId != kTask || task.ended) return;
        task.pendingCloud -= count;
        task.scanned += count;
    }
    void CountCloudResult(const CloudFileResult& result) override {
        results.push_back(result);
        if (result.taskId != kTask || task.ended) return;
        --task.pendingCloud;
        ++task.scanned;
        if (result.infected) ++task.infected;
    }
    void EndTaskWhenSettled(int64_t taskId) override {
        if (taskId != kTask || task.ended || task.pendingCloud > 0) return;
        if (task.walkOver) {
            ++task.ends;
            task.ended = true;
        } else {
            task.walkOver = true;  // end-ready: the walk ends it
        }
    }

    void UpdateHashVerdict(const std::u16string& md5, uint8_t code) override {
        hashVerdicts[ToUtf8(md5)] = code;
    }
    void RemoveScanResult(const std::u16string& path) override { removed.push_back(path); }
    void CacheCleanResult(const std::u16string& path) override { clean.push_back(path); }
    void QueueSampleUpload(const SampleUploadEntry& entry) override { uploads.push_back(entry); }
    void ReportRealTimeInfection(const CloudFileResult& result) override {
        realTimeReports.push_back(result);
    }
    void HandleDetection(const CloudDetection& detection) override {
        detections.push_back(detection);
    }
    void RecordRealTimeDetection(const CloudDetection& detection) override {
        logged.push_back(detection);
    }
    void SendAnalysisStatus(const std::u16string& id, int32_t status) override {
        analysisEvents.emplace_back(id, status);
    }

    // The scan task: files waiting for the cloud and whether its walk is over.
    struct Task {
        int64_t pendingCloud = 0, scanned = 0, infected = 0;
        bool walkOver = false, ended = false;
        int ends = 0;
    } task;
    // Records a file as the scan worker does and counts it as waiting.
    void AddPending(int64_t taskId, const std::string& md5, const std::string& path, int64_t size) {
        auto& files = pending[taskId];
        auto it = std::find_if(files.begin(), files.end(),
                               [&](const PendingFile& f) { return f.md5 == FromUtf8(md5); });
        if (it == files.end()) files.push_back({FromUtf8(md5), {FromUtf8(path)}, size});
        else it->paths.push_back(FromUtf8(path));
        if (taskId == kTask) ++task.pendingCloud;
    }
    CloudBatch Batch(int64_t taskId, bool realTime = false) { return {pending[taskId], taskId, realTime}; }

    CloudSettings settings;
    Database::ServiceDatabase database;
    std::map<int64_t, std::vector<PendingFile>> pending;
    std::vector<std::vector<PendingFile>> completions;
    std::vector<std::u16string> errors, removed, clean;
    std::map<std::string, uint8_t> hashVerdicts;
    std::vector<SampleUploadEntry> uploads;
    std::vector<CloudFileResult> results, realTimeReports;
    std::vector<CloudDetection> detections, logged;
    std::vector<std::pair<std::u16string, int32_t>> analysisEvents;

  private:
    std::mutex lock_;
};

const char kHashPath[] = "/api/FileSubmissions/v1/SubmitFileHashesFromDesktop";
const char kFilePath[] = "/api/FileSubmissions/v1/SubmitFileFromDesktop";

class CloudCheckTest : public ::testing::Test {
  protected:
    CloudCheckTest() {
        host.settings.hashSubmissionUrl = cloud.Url(kHashPath);
        host.settings.fileSubmissionUrl = cloud.Url(kFilePath);
        host.settings.analysisBaseUrl = cloud.Url("");
        host.settings.tls.caFile = authority.caFile;
        host.settings.transfer.totalTimeout = std::chrono::seconds(5);
        host.settings.uploadLimitBytes = 1 << 20;
        host.settings.realTimeTaskId = kRealTimeTask;
    }
    // A file with content; returns its path.
    std::string File(const std::string& name, const std::string& content) {
        const std::string path = temp.Join(name);
        testing_support::WriteFile(path, content);
        return path;
    }
    static std::string Body(const std::string& request) {
        return request.substr(request.find("\r\n\r\n") + 4);
    }

    testing_support::LocalAuthority authority{"velnor-cloud"};
    testing_support::TempFolder temp;
    FakeCloud cloud{authority.server};
    TestCloudHost host{temp.Path()};
};

TEST_F(CloudCheckTest, VerdictsAreActedOnOnlyForAskedHashesAndAnUnknownSampleIsUploaded) {
    const std::string sample = "bytes the cloud has not seen\x01\x02";
    const std::string md5Unknown = testing_support::Md5Hex(sample);
    const std::string unknownPath = File("unknown.bin", sample);
    host.AddPending(kTask, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "/scan/bad1", 10);
    host.AddPending(kTask, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "/scan/bad2", 10);
    host.AddPending(kTask, "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "/scan/clean", 2048);
    host.AddPending(kTask, md5Unknown, unknownPath, static_cast<int64_t>(sample.size()));
    host.AddPending(kTask, "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC", "/scan/string-true", 0);
    cloud.Set(kHashPath,
              Answer("200 OK",
                     Results({Verdict("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, "\"Trojan.X\"", 0),
                              Verdict("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD", true, "\"Not.Asked\"", 0),
                              Verdict("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", false, "null", 0),
                              Verdict(md5Unknown, false, "null", 1),
                              "{\"isInfected\":\"true\",\"md5\":\"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\","
                              "\"threatName\":5,\"scanResult\":0}",
                              Verdict("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", true, "\"Second\"", 0)})));

    CloudHashCheck(host, host.Batch(kTask));

    const auto asked = cloud.Requests(kHashPath);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(Body(asked[0]),
              "{\"AgentType\":2,\"FileHashes\":[\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\","
              "\"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\",\"" + md5Unknown +
                  "\",\"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\"]}");
    // The infected content: a SuspiciousFiles row, the hash verdict, the paths' cache gone.
    const Database::SuspiciousFileRecord row =
        host.database.GetSuspiciousFileByHash(u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(row.MalwareName, u"Trojan.X");
    EXPECT_EQ(row.FileName, u"");
    EXPECT_EQ(host.database.GetSuspiciousFileByHash(u"DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD").Id, 0);
    EXPECT_EQ(host.hashVerdicts, (std::map<std::string, uint8_t>{
                                     {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 4},
                                     {"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", 3},
                                     {"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC", 3}}));
    EXPECT_EQ(host.removed, (std::vector<std::u16string>{u"/scan/bad1", u"/scan/bad2"}));
    EXPECT_EQ(host.clean, (std::vector<std::u16string>{u"/scan/clean", u"/scan/string-true"}));
    // Four files settled (two of them infected); the unknown one waits for its upload.
    EXPECT_EQ(host.task.scanned, 4);
    EXPECT_EQ(host.task.infected, 2);
    EXPECT_EQ(host.task.pendingCloud, 1);
    EXPECT_TRUE(host.completions.empty());
    ASSERT_EQ(host.uploads.size(), 1u);
    EXPECT_EQ(host.uploads[0].path, FromUtf8(unknownPath));
    EXPECT_EQ(host.pending[kTask].size(), 1u);

    // The walk ends first; then the upload's verdict settles the last file and ends the task.
    host.task.walkOver = true;
    cloud.Set(kFilePath, Answer("200 OK", Results({Verdict(md5Unknown, true, "\"Worm.Y\"", 0)})));
    UploadSample(host, host.uploads[0]);
    const auto sent = cloud.Requests(kFilePath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("name=\"file\"; filename=\"unknown.bin\"\r\n\r\n" + sample + "\r\n"),
              std::string::npos);
    EXPECT_NE(sent[0].find("name=\"fileSubmissionDto\"\r\n\r\n{\"AgentType\":2}"), std::string::npos);
    EXPECT_EQ(host.database.GetSuspiciousFileByHash(FromUtf8(md5Unknown)).MalwareName, u"Worm.Y");
    EXPECT_EQ(host.task.infected, 3);
    EXPECT_EQ(host.task.ends, 1);
    EXPECT_TRUE(host.pending[kTask].empty());
    EXPECT_TRUE(host.completions.empty());

    // A second verdict for a known hash updates its row.
    host.AddPending(kTask, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "/scan/bad3", 10);
    cloud.Set(kHashPath, Answer("200 OK", Results({Verdict("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", true,
                                                           "\"Trojan.Z\"", 0)})));
    CloudHashCheck(host, host.Batch(kTask));
    EXPECT_EQ(host.database.GetSuspiciousFileByHash(u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").Id, row.Id);
    EXPECT_EQ(host.database.GetSuspiciousFileByHash(u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").MalwareName,
              u"Trojan.Z");
}

// A verdict is about the content: another task waiting for the same MD5 is settled by it
// too, each of its paths counted for the task that waited for it.
TEST_F(CloudCheckTest, AVerdictSettlesEveryTaskWaitingForTheContent) {
    constexpr int64_t kOtherTask = 2000;
    host.AddPending(kTask, "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD", "/scan/mine", 10);
    host.AddPending(kOtherTask, "dddddddddddddddddddddddddddddddd", "/other/theirs", 10);
    cloud.Set(kHashPath, Answer("200 OK", Results({Verdict("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD",
                                                           true, "\"Worm.D\"", 0)})));
    CloudHashCheck(host, host.Batch(kTask));
    std::map<std::string, int64_t> owners;
    for (const CloudFileResult& result : host.results) owners[ToUtf8(result.path)] = result.owner;
    EXPECT_EQ(owners, (std::map<std::string, int64_t>{{"/scan/mine", kTask},
                                                      {"/other/theirs", kOtherTask}}));
    EXPECT_TRUE(host.pending[kTask].empty());
    EXPECT_TRUE(host.pending[kOtherTask].empty());
    EXPECT_EQ(host.removed, (std::vector<std::u16string>{u"/scan/mine", u"/other/theirs"}));
    EXPECT_TRUE(host.completions.empty());
}

TEST_F(CloudCheckTest, RealTimeDetectionsGoToTheThreatActionsAndNeverUpload) {
    cloud.Set(kHashPath,
              Answer("200 OK", Results({Verdict("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", true, "null", 0),
                                        Verdict("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", false, "null", 1)})));
    for (int32_t action : {0, 1}) {
        SCOPED_TRACE(action);
        host.settings.suggestedAction = action;
        host.detections.clear();
        host.AddPending(kRealTimeTask, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "/rt/bad", 77);
        host.AddPending(kRealTimeTask, "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "/rt/unknown", 5);
        CloudHashCheck(host, host.Batch(kRealTimeTask, true));
        ASSERT_EQ(host.detections.size(), 1u);
        const CloudDetection& d = host.detections[0];
        EXPECT_EQ(d.taskId, kRealTimeTask);
        EXPECT_EQ(d.path, u"/rt/bad");
        EXPECT_EQ(d.reason, u"");
        EXPECT_EQ(d.md5, u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
        EXPECT_EQ(d.size, 77);
        EXPECT_TRUE(d.writeNow);
        EXPECT_EQ(d.quarantineId.size(), action == 0 ? 36u : 0u);
        EXPECT_EQ(host.logged.back().quarantineId, d.quarantineId);
        EXPECT_TRUE(host.uploads.empty());
        EXPECT_TRUE(host.pending[kRealTimeTask].empty());
    }
    EXPECT_EQ(host.realTimeReports.size(), 2u);
    EXPECT_EQ(host.database.GetSuspiciousFileByHash(u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").MalwareName, u"");
    // The unknown content is neither uploaded nor cached as clean.
    EXPECT_EQ(host.hashVerdicts.count("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"), 0u);
    EXPECT_TRUE(host.clean.empty());
}

TEST_F(CloudCheckTest, AFailedCheckCompletesItsBatchOnceAndAnEmptyAnswerReleasesIt) {
    struct Case {
        const char* name;
        Reply reply;
        bool completes;
    };
    const std::string goodAnswer =
        Results({Verdict("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false, "null", 0)});
    const std::vector<Case> cases = {
        {"500 with an answer", Answer("500 Internal Server Error", goodAnswer), true},
        {"not json", Answer("200 OK", "{\"fileScanResults\":["), true},
        {"silent server", {"", true}, true},
        // A few bytes at a time: never slow enough for the low-speed limit.
        {"trickling server",
         testing_support::SlowReply("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
                                        std::string(100000, ' '),
                                    16, std::chrono::milliseconds(250)),
         true},
        {"no results member", Answer("200 OK", "{}"), false},
        {"empty results", Answer("200 OK", "{\"fileScanResults\":[]}"), false},
        {"results not an array", Answer("200 OK", "{\"fileScanResults\":{}}"), false},
        {"only other hashes", Answer("200 OK", Results({Verdict("EE", true, "\"x\"", 0)})), false},
    };
    // The silent server ends the check by the hash check's own short time-out, not by the
    // upload's long one.
    host.settings.transfer.totalTimeout = std::chrono::minutes(10);
    host.settings.hashCheckTimeout = std::chrono::seconds(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.task = {};
        host.completions.clear();
        host.errors.clear();
        host.AddPending(kTask, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "/scan/a1", 1);
        host.AddPending(kTask, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "/scan/a2", 1);
        host.AddPending(kTask, "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "/scan/b", 1);
        host.task.walkOver = true;
        cloud.Set(kHashPath, c.reply);
        CloudHashCheck(host, host.Batch(kTask));
        EXPECT_EQ(host.completions.size(), c.completes ? 1u : 0u);
        if (c.completes) EXPECT_EQ(host.completions[0].size(), 2u);
        EXPECT_EQ(host.errors.size(), c.completes ? 3u : 0u);
        // Every file counted once, none left waiting, the task ended once.
        EXPECT_EQ(host.task.scanned, 3);
        EXPECT_EQ(host.task.pendingCloud, 0);
        EXPECT_TRUE(host.pending[kTask].empty());
        EXPECT_EQ(host.task.ends, 1);
        EXPECT_TRUE(host.hashVerdicts.empty());
    }
    // An upload candidate without waiting files is skipped; the rest of the answer counts.
    host.task = {};
    host.AddPending(kTask, "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "/scan/b", 1);
    CloudBatch batch = host.Batch(kTask);
    batch.files.insert(batch.files.begin(), PendingFile{u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {}, 1});
    cloud.Set(kHashPath, Answer("200 OK", Results({Verdict("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false, "null", 1),
                                                   Verdict("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", false, "null", 0)})));
    host.completions.clear();
    CloudHashCheck(host, batch);
    EXPECT_TRUE(host.completions.empty());
    EXPECT_TRUE(host.uploads.empty());
    EXPECT_EQ(host.clean, (std::vector<std::u16string>{u"/scan/b"}));
}

TEST_F(CloudCheckTest, OnlyTheJudgedRegularFileWithinTheLimitIsUploaded) {
    const std::string content = "sample content";
    const std::string md5 = testing_support::Md5Hex(content);
    cloud.Set(kFilePath, Answer("200 OK", Results({Verdict(md5, false, "null", 0)})));
    const std::string secret = File("secret", "root only");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::function<std::string()> make;  // the path the entry names
        uint64_t limit;
        bool sent;
    };
    int n = 0;
    const std::vector<Case> cases = {
        {"swapped for a link to a root-only file", [&] {
             const std::string path = temp.Join("link" + std::to_string(n));
             EXPECT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
             return path;
         }, 1 << 20, false},
        {"content changed since the check", [&] { return File("changed", "other content"); }, 1 << 20, false},
        {"a directory", [&] { return temp.Path(); }, 1 << 20, false},
        {"one byte over the limit", [&] { return File("big", content); }, content.size() - 1, false},
        {"exactly the limit", [&] { return File("exact", content); }, content.size(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        host.task = {};
        host.completions.clear();
        host.settings.uploadLimitBytes = c.limit;
        const std::string path = c.make();
        host.AddPending(kTask, md5, path, static_cast<int64_t>(content.size()));
        const size_t before = cloud.Requests(kFilePath).size();
        UploadSample(host, {FromUtf8(md5), FromUtf8(path), static_cast<int64_t>(content.size()), kTask});
        EXPECT_EQ(cloud.Requests(kFilePath).size(), before + (c.sent ? 1 : 0));
        EXPECT_EQ(host.completions.size(), c.sent ? 0u : 1u);
        EXPECT_EQ(host.task.scanned, 1);
        EXPECT_TRUE(host.pending[kTask].empty());
    }
    for (const std::string& request : cloud.Requests(kFilePath))
        EXPECT_EQ(request.find("root only"), std::string::npos);
}

TEST_F(CloudCheckTest, AnalysisSubmissionsReachTheServerAndTheirStatusTheClients) {
    const std::string content = std::string("file for analysis\0\xff", 20);
    const std::string file = File("a.exe", content);
    struct Case {
        const char* name;
        int32_t type;
        std::string fileName;
        Reply reply;
        int32_t status;
        std::u16string uniqueId;
    };
    const std::vector<Case> cases = {
        {"site accepted", 2, "", Answer("200 OK", "{\"AnalysisUniqueId\":\"u-1\"}"), 2, u"u-1"},
        {"application, empty object", 4, "", Answer("200 OK", "{}"), 2, u""},
        {"array answer", 2, "", Answer("200 OK", "[1]"), 5, u""},
        {"500 with an object", 2, "", Answer("500 Internal Server Error", "{\"AnalysisUniqueId\":\"u\"}"), 5, u""},
        {"file accepted", 1, file, Answer("200 OK", "{\"AnalysisUniqueId\":\"f-1\"}"), 2, u"f-1"},
        {"file, 500", 3, file, Answer("500 Internal Server Error", "{}"), 5, u""},
        {"file missing", 1, temp.Join("missing"), Answer("200 OK", "{}"), 5, u""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ServiceSendToAnalysisRequest record;
        record.Id = FromUtf8("id-" + std::to_string(i));
        record.FileName = FromUtf8(c.fileName);
        record.Email = u"user@example.org";
        record.SiteAddress = u"http://site.test/\u00e9";
        record.WebSiteType = 3;
        record.AnalysisType = c.type;
        host.database.AddAnalysis(record);
        const bool withFile = c.type == 1 || c.type == 3;
        const std::string path = withFile ? "/api/AnalysisFiles/V1/PostFile"
                                          : "/api/AnalysisFiles/V1/AnalizeFromClient";
        cloud.Set(path, c.reply);
        const size_t before = cloud.Requests(path).size();
        if (withFile)
            UploadAnalysisFile(host, record, {::getuid(), ::getgid(), {}});
        else
            SendAnalysisRequest(host, record);

        ASSERT_EQ(host.analysisEvents.size(), i + 1);
        EXPECT_EQ(host.analysisEvents.back(), std::make_pair(record.Id, c.status));
        const auto rows = host.database.GetAnalysisList();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.Id == record.Id; });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->AnalysisStatus, c.status);
        EXPECT_EQ(row->AnalysisUniqueId, c.uniqueId);

        const auto requests = cloud.Requests(path);
        if (c.fileName.find("missing") != std::string::npos) {
            EXPECT_EQ(requests.size(), before);
            continue;
        }
        ASSERT_EQ(requests.size(), before + 1);
        const std::string json = BuildAnalysisJson(record);
        if (withFile) {
            EXPECT_NE(requests.back().find("name=\"file\"; filename=\"a.exe\"\r\n\r\n" + content + "\r\n"),
                      std::string::npos);
            EXPECT_NE(requests.back().find("name=\"args\"\r\n\r\n" + json), std::string::npos);
        } else {
            EXPECT_EQ(Body(requests.back()), json);
        }
    }
    EXPECT_EQ(BuildAnalysisJson([] {
                  ServiceSendToAnalysisRequest r;
                  r.Id = u"i";
                  r.WebSiteType = 1;
                  r.AnalysisType = 2;
                  return r;
              }()),
              "{\"Id\":\"i\",\"FileName\":\"\",\"Email\":\"\",\"Symptoms\":\"\",\"Description\":\"\","
              "\"Source\":\"\",\"SiteAddress\":\"\",\"WebSiteType\":1,\"ApplicationName\":\"\","
              "\"ApplicationGoal\":\"\",\"AnalysisType\":2}");
    EXPECT_EQ(ShownFileName(u"C:\\samples\\a.exe"), "a.exe");
    EXPECT_EQ(ShownFileName(u"a.exe"), "a.exe");
    EXPECT_EQ(ShownFileName(u""), "");
}

TEST_F(CloudCheckTest, AnAnalysisFileIsReadWithThePeersRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "taking another user's ids needs root";
    const std::string file = File("private.exe", "private bytes");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);
    cloud.Set("/api/AnalysisFiles/V1/PostFile", Answer("200 OK", "{}"));
    ServiceSendToAnalysisRequest record;
    record.Id = u"peer";
    record.FileName = FromUtf8(file);
    record.AnalysisType = 1;
    host.database.AddAnalysis(record);

    UploadAnalysisFile(host, record, {65534, 65534, {}});
    EXPECT_EQ(host.analysisEvents.back().second, kAnalysisFailed);
    EXPECT_TRUE(cloud.Requests("/api/AnalysisFiles/V1/PostFile").empty());

    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    UploadAnalysisFile(host, record, {65534, 65534, {}});
    EXPECT_EQ(host.analysisEvents.back().second, kAnalysisAccepted);
    ASSERT_EQ(cloud.Requests("/api/AnalysisFiles/V1/PostFile").size(), 1u);
    // The service's own rights are untouched.
    EXPECT_EQ(::access(file.c_str(), R_OK), 0);
}

}  // namespace
}  // namespace Velnor::Cloud
