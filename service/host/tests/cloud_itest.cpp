// The installed service checks the files its engine calls suspicious with a fake cloud
// service on 127.0.0.1 of its network namespace (its own authority): an infected verdict is
// recorded and acted on, a sample the cloud asks for is uploaded from the file that was
// judged, a file swapped for a link before its upload is not sent, a failed check counts
// its files, a stalled cloud is given up on soon, and each task ends once. Analysis
// submissions reach the update server and their outcome reaches the clients.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "ipc/testing/service_session.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_certificates.h"
#include "platform/testing/test_http_server.h"
#include "support/pe_builder.h"
#include "support/update_fixture.h"

namespace {

using namespace service_session;
using namespace Velnor::Cloud::Testing;

constexpr char kHashPath[] = "/api/FileSubmissions/v1/SubmitFileHashesFromDesktop";
constexpr char kFilePath[] = "/api/FileSubmissions/v1/SubmitFileFromDesktop";
constexpr char kAnalysisJsonPath[] = "/api/AnalysisFiles/V1/AnalizeFromClient";
constexpr char kAnalysisFilePath[] = "/api/AnalysisFiles/V1/PostFile";

using testing_support::JsonReply;

std::string Verdict(const std::string& md5, bool infected, const std::string& threat,
                    int scanResult) {
    return R"({"id":"v","isInfected":)" + std::string(infected ? "true" : "false") +
           R"(,"md5":")" + md5 + R"(","threatName":")" + threat +
           R"(","scanResult":)" + std::to_string(scanResult) + "}";
}

// A script without an extension that the test's set names.
const std::string kListedScript = "#!/bin/sh\necho listed script\n";

// A PE image without sections, which the engine's heuristics call suspicious; tail makes
// each content (and so its MD5) its own.
std::string SuspiciousImage(const std::string& tail) {
    Umbrane::Testing::PeSpec spec;
    spec.sections.clear();
    const std::vector<uint8_t> image = Umbrane::Testing::BuildPe(spec);
    return std::string(image.begin(), image.end()) + tail;
}

// A PE image with one section, which the engine calls clean.
std::string CleanImage(const std::string& tail) {
    const std::vector<uint8_t> image = Umbrane::Testing::BuildPe(Umbrane::Testing::PeSpec{});
    return std::string(image.begin(), image.end()) + tail;
}

void Put(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

class ServiceCloudTest : public DispatcherTest {
  protected:
    void BeforeServiceStart() override {
        MakeSet(temp.Join("set"), 10,
                Md5Hex("listed sample\n") + " 14 Test-Listed\n" + Md5Hex(kListedScript) + " " +
                    std::to_string(kListedScript.size()) + " Test-Listed-Script\n");
        fs::copy(temp.Join("set"), root_ + "/var/lib/VELNOR/Granite/Signatures");
        network_.RunInside([&] {
            server = std::make_unique<testing_support::TestHttpServer>(
                [this](const std::string& request) { return Answer(request); },
                &authority.server);
        });
        ASSERT_TRUE(server);
        const std::string base = "https://127.0.0.1:" + std::to_string(server->Port());
        Setting("cloudServer", base);
        Setting("updateServers", base);
        Setting("updateCaFile", authority.caFile);
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
        DispatcherTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client.Connect());
        ASSERT_TRUE(SignaturesLoaded(client)) << ServiceLog();
        ServiceSuspiciousScanRequestResponse suspicious;
        suspicious.IsEnabled = true;
        ASSERT_TRUE(client.Ask(With<RK::SetSuspiciousScan>(suspicious)));
        ServiceSuggestedActionRequestResponse action;
        action.SuggestedAction = 0;  // quarantine
        ASSERT_TRUE(client.Ask(With<RK::SetSuggestedAction>(action)));
    }

    void Setting(const std::string& key, const std::string& value) {
        ASSERT_TRUE(service_session::InsertGlobalSetting(Database(), key, value));
    }

    // The fake servers' answers: the hash check by the MD5s it names, the sample upload
    // with a clean verdict for the sample, the analysis endpoints with an accepted id.
    testing_support::Reply Answer(const std::string& request) {
        const auto named = [&](const std::string& path) {
            return request.rfind("POST " + path + " ", 0) == 0;
        };
        std::unique_lock hold(lock);
        if (named(kHashPath)) {
            if (holdChecks) {
                // The check waits (at most half a minute) until the test lets it be answered.
                checkHeld = true;
                changed.notify_all();
                changed.wait_for(hold, std::chrono::seconds(30), [this] { return !holdChecks; });
            }
            if (failChecks) return JsonReply("500 Internal Server Error", R"({"fileScanResults":[]})");
            // A cloud that answers a few bytes at a time: fast enough for the low-speed limit,
            // far too slow for a scan to wait on.
            if (stallChecks) {
                return testing_support::SlowReply(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000"
                    "\r\n\r\n" + std::string(100000, ' '),
                    16, std::chrono::milliseconds(250));
            }
            std::string list;
            for (const auto& [md5, verdict] : verdicts) {
                if (request.find(md5) == std::string::npos) continue;
                list += (list.empty() ? "" : ",") + verdict;
            }
            // The file waiting for its upload is replaced by a link to a file only root
            // reads, after it was judged and before it is sent.
            if (!swapPath.empty()) {
                fs::remove(swapPath);
                fs::create_symlink(secretPath, swapPath);
            }
            return JsonReply("200 OK", R"({"fileScanResults":[)" + list + "]}");
        }
        if (named(kFilePath)) {
            std::string list;
            for (const auto& [md5, verdict] : uploadVerdicts) list += (list.empty() ? "" : ",") + verdict;
            return JsonReply("200 OK", R"({"fileScanResults":[)" + list + "]}");
        }
        if (named(kAnalysisJsonPath)) return JsonReply("200 OK", R"({"AnalysisUniqueId":"site-1"})");
        if (named(kAnalysisFilePath)) return JsonReply("200 OK", R"({"AnalysisUniqueId":"file-1"})");
        return JsonReply("404 Not Found", "");
    }
    std::vector<std::string> Requests(const std::string& path) {
        std::vector<std::string> found;
        for (const std::string& r : server->Requests())
            if (r.rfind("POST " + path + " ", 0) == 0) found.push_back(r);
        return found;
    }

    // A custom scan of one folder to its end: the end event, the file results reported and
    // how many end events came.
    struct Outcome {
        std::shared_ptr<ServiceScanTaskEndArgument> end;
        std::map<std::string, std::shared_ptr<ServiceFileEndEventArgument>> infected;
        int ends = 0;
    };
    Outcome ScanToEnd(const fs::path& folder,
                      std::chrono::milliseconds limit = std::chrono::minutes(3)) {
        ServiceScanFilesRequest request;
        request.Paths.push_back(platform::FromUtf8(folder.string()));
        request.TaskName = u"cloud scan";
        auto reply = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(request));
        EXPECT_TRUE(reply);
        Outcome outcome;
        if (!reply) return outcome;
        const int64_t id = reply->TaskId;
        client.EventsUntil(
            [&](const ServiceEvent& e) {
                if (auto file = e.ArgumentAs<ServiceFileEndEventArgument>();
                    e.Kind == EK::FileEnd && file && file->TaskId == id && file->IsInfected)
                    outcome.infected[platform::ToUtf8(file->Path)] = file;
                auto end = e.ArgumentAs<ServiceScanTaskEndArgument>();
                if (e.Kind == EK::TaskEnd && end && end->TaskId == id) {
                    outcome.end = end;
                    ++outcome.ends;
                }
                return outcome.end != nullptr;
            },
            limit);
        // A second end would follow the first at once: the marker request's event comes
        // after every event the service sent before it.
        EXPECT_TRUE(client.Ask(Simple(RK::BroadcastEvent29)));
        client.EventsUntil([&](const ServiceEvent& e) {
            auto end = e.ArgumentAs<ServiceScanTaskEndArgument>();
            if (e.Kind == EK::TaskEnd && end && end->TaskId == id) ++outcome.ends;
            return e.Kind == EK::Event29;
        });
        return outcome;
    }
    std::string Row(const std::string& sql) { return QueryText(Database(), sql); }
    void TearDown() override {
        {
            std::lock_guard hold(lock);
            holdChecks = false;
        }
        changed.notify_all();
        DispatcherTest::TearDown();
    }
    // The events until (and without) the marker event of request 56.
    std::vector<ServiceEvent> EventsUntilMarker() {
        EXPECT_TRUE(client.Ask(Simple(RK::BroadcastEvent29)));
        return client.EventsUntil([](const ServiceEvent& e) { return e.Kind == EK::Event29; });
    }

    testing_support::TempFolder temp;
    testing_support::LocalAuthority authority{"velnor-svctails-cloud"};
    std::unique_ptr<testing_support::TestHttpServer> server;
    Client client;

    std::mutex lock;  // guards what the answers are made of
    std::condition_variable changed;
    bool failChecks = false, stallChecks = false;
    bool holdChecks = false, checkHeld = false;
    std::map<std::string, std::string> verdicts, uploadVerdicts;
    std::string swapPath, secretPath;
};

TEST_F(ServiceCloudTest, VerdictsAreActedOnSamplesUploadedAndEachTaskEndsOnce) {
    const fs::path tree = fs::path(temp.Path()) / "tree";
    fs::create_directories(tree);
    const std::string infected = SuspiciousImage("infected by the cloud's word");
    const std::string sample = SuspiciousImage("a sample the cloud asks for");
    const std::string swapped = SuspiciousImage("replaced before its upload");
    const std::string secret = "only root reads this line\n";
    Put(tree / "infected.exe", infected);
    Put(tree / "sample.exe", sample);
    Put(tree / "swapped.exe", swapped);
    Put(tree / "notes.txt", "plain words\n");
    const fs::path secretFile = fs::path(temp.Path()) / "secret";
    Put(secretFile, secret, 0600);
    {
        std::lock_guard hold(lock);
        verdicts[Md5Hex(infected)] = Verdict(Md5Hex(infected), true, "Cloud.Test.Infected", 0);
        verdicts[Md5Hex(sample)] = Verdict(Md5Hex(sample), false, "", 1);
        verdicts[Md5Hex(swapped)] = Verdict(Md5Hex(swapped), false, "", 1);
        uploadVerdicts[Md5Hex(sample)] = Verdict(Md5Hex(sample), false, "", 0);
        swapPath = (tree / "swapped.exe").string();
        secretPath = secretFile.string();
    }

    const Outcome outcome = ScanToEnd(tree);
    ASSERT_TRUE(outcome.end) << ServiceLog();
    EXPECT_EQ(outcome.ends, 1);
    EXPECT_EQ(outcome.end->ScannedObjectCount, 4);
    EXPECT_EQ(outcome.end->InfectedObjectCount, 1);
    const std::string id = std::to_string(outcome.end->TaskId);
    EXPECT_EQ(Row("SELECT ScannedObjectsCount || ' ' || InfectedObjectsCount FROM ScanLogs "
                  "WHERE TaskId = " + id),
              "4 1");

    // The infected content: its row, its detection event and detail, quarantined.
    EXPECT_EQ(Row("SELECT MalwareName FROM SuspiciousFiles WHERE lower(FileHash) = lower('" +
                  Md5Hex(infected) + "')"),
              "Cloud.Test.Infected");
    const std::string infectedPath = (tree / "infected.exe").string();
    ASSERT_TRUE(outcome.infected.contains(infectedPath));
    EXPECT_EQ(platform::ToUtf8(outcome.infected.at(infectedPath)->ThreatName),
              "Cloud.Test.Infected");
    EXPECT_EQ(outcome.infected.size(), 1u);
    EXPECT_EQ(Row("SELECT COUNT(*) FROM ScanLogDetails WHERE TaskId = " + id +
                  " AND MalwareName = 'Cloud.Test.Infected'"),
              "1");
    EXPECT_TRUE(Eventually([&] { return !fs::exists(infectedPath); }, std::chrono::seconds(30)));
    EXPECT_TRUE(Eventually([&] { return Count("Quarantine") == "1"; }, std::chrono::seconds(30)));

    // One hash check named all three; one upload, of the sample's bytes only.
    const std::vector<std::string> checks = Requests(kHashPath);
    ASSERT_EQ(checks.size(), 1u);
    for (const std::string& content : {infected, sample, swapped})
        EXPECT_NE(checks[0].find(Md5Hex(content)), std::string::npos);
    const std::vector<std::string> uploads = Requests(kFilePath);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].find(sample), std::string::npos);
    EXPECT_NE(uploads[0].find("filename=\"sample.exe\""), std::string::npos);
    EXPECT_NE(uploads[0].find(R"({"AgentType":2})"), std::string::npos);
    for (const std::string& request : server->Requests())
        EXPECT_EQ(request.find(secret), std::string::npos) << "the root-only file was sent";
    EXPECT_TRUE(fs::is_symlink(tree / "swapped.exe"));
    EXPECT_EQ(Count("SuspiciousFiles"), "1");

    // A check the cloud fails: its file is counted, nothing recorded, the task ends once.
    const fs::path second = fs::path(temp.Path()) / "second";
    fs::create_directories(second);
    const std::string unchecked = SuspiciousImage("checked while the cloud fails");
    Put(second / "unchecked.exe", unchecked);
    {
        std::lock_guard hold(lock);
        failChecks = true;
        swapPath.clear();
    }
    const Outcome failed = ScanToEnd(second);
    ASSERT_TRUE(failed.end);
    EXPECT_EQ(failed.ends, 1);
    EXPECT_EQ(failed.end->ScannedObjectCount, 1);
    EXPECT_EQ(failed.end->InfectedObjectCount, 0);
    EXPECT_EQ(Requests(kHashPath).size(), 2u);
    EXPECT_EQ(Count("SuspiciousFiles"), "1");
    EXPECT_TRUE(fs::exists(second / "unchecked.exe"));
}

// A hash check holds a scan thread: against a cloud that trickles its answer it gives up
// after its own short time-out (seconds), not the upload's ten minutes, and the task ends
// with the file counted.
TEST_F(ServiceCloudTest, AStalledCloudEndsTheHashCheckSoonAndTheTaskEnds) {
    const fs::path tree = fs::path(temp.Path()) / "stalled";
    fs::create_directories(tree);
    Put(tree / "waiting.exe", SuspiciousImage("checked while the cloud trickles"));
    {
        std::lock_guard hold(lock);
        stallChecks = true;
    }
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = ScanToEnd(tree, std::chrono::seconds(60));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(outcome.end) << ServiceLog();
    std::cout << "the scan against the stalled cloud ended after " << took.count() << " s\n";
    EXPECT_EQ(outcome.ends, 1);
    EXPECT_EQ(outcome.end->ScannedObjectCount, 1);
    EXPECT_EQ(outcome.end->InfectedObjectCount, 0);
    EXPECT_EQ(Requests(kHashPath).size(), 1u);
    EXPECT_EQ(Count("SuspiciousFiles"), "0");
}

// A task stopped while its files wait for the cloud ends with the last verdict, once, and
// nothing of it follows its end.
TEST_F(ServiceCloudTest, AStoppedTaskEndsOnceAfterItsLastCloudVerdict) {
    const fs::path tree = fs::path(temp.Path()) / "stopped";
    fs::create_directories(tree);
    const std::string waiting = SuspiciousImage("stopped while the cloud looks at it");
    Put(tree / "waiting.exe", waiting);
    {
        std::lock_guard hold(lock);
        verdicts[Md5Hex(waiting)] = Verdict(Md5Hex(waiting), false, "", 0);
        holdChecks = true;
    }
    ServiceScanFilesRequest request;
    request.Paths.push_back(platform::FromUtf8(tree.string()));
    auto reply = client.Response<ServiceScanTaskResponse>(With<RK::ScanFiles>(request));
    ASSERT_TRUE(reply);
    const int64_t id = reply->TaskId;
    {
        std::unique_lock hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::minutes(2), [this] { return checkHeld; }))
            << ServiceLog();
    }
    const auto endOf = [id](const ServiceEvent& e) {
        auto end = e.ArgumentAs<ServiceScanTaskEndArgument>();
        return e.Kind == EK::TaskEnd && end && end->TaskId == id;
    };
    ServiceManageScanTaskRequest stop;
    stop.TaskId = id;
    ASSERT_TRUE(client.Ask(With<RK::StopScanTask>(stop)));
    for (const ServiceEvent& event : EventsUntilMarker())
        EXPECT_FALSE(endOf(event)) << "the task ended while its file waited for the cloud";

    {
        std::lock_guard hold(lock);
        holdChecks = false;
    }
    changed.notify_all();
    client.EventsUntil(endOf, std::chrono::minutes(2));
    // After its end, nothing more of the task: no file event, no second end.
    for (const ServiceEvent& event : EventsUntilMarker()) {
        EXPECT_FALSE(endOf(event)) << "a second end";
        auto file = event.ArgumentAs<ServiceFileEndEventArgument>();
        EXPECT_FALSE(event.Kind == EK::FileEnd && file && file->TaskId == id);
        auto begin = event.ArgumentAs<ServiceFileBeginEventArgument>();
        EXPECT_FALSE(event.Kind == EK::FileBegin && begin && begin->TaskId == id);
    }
    EXPECT_EQ(Row("SELECT ScannedObjectsCount FROM ScanLogs WHERE TaskId = " + std::to_string(id)),
              "1");
}

// A suspicious file whose row carries its content (MD5 and size, as a restore's does) is let
// be where it is, and the cloud is not asked about it; a copy of it elsewhere is checked and
// found, and the check goes on for others.
// An administrator's file row sets its content aside wherever it lies, also when the cloud
// calls that content infected; another content is still checked and found.
TEST_F(ServiceCloudTest, AnAdministratorsFileRowSetsItsContentAsideWhereverItLies) {
    const std::string excluded = SuspiciousImage("excluded by its content");
    const std::string other = SuspiciousImage("not excluded");
    {
        std::lock_guard hold(lock);
        for (const std::string& content : {excluded, other})
            verdicts[Md5Hex(content)] = Verdict(Md5Hex(content), true, "Cloud.Test.Infected", 0);
    }
    const fs::path tree = fs::path(temp.Path()) / "copies";
    fs::create_directories(tree);
    const fs::path kept = tree / "kept.exe";
    Put(kept, excluded);
    ServiceWhiteListData exclusion;
    exclusion.Items.resize(1);
    exclusion.Items[0].FileName = platform::FromUtf8(kept.string());
    exclusion.Items[0].Size = static_cast<int64_t>(excluded.size());
    ASSERT_TRUE(client.Ask(With<RK::AddWhiteListEntries>(exclusion)));

    Put(tree / "copy.exe", excluded);
    Put(tree / "other.exe", other);
    const Outcome outcome = ScanToEnd(tree);
    ASSERT_TRUE(outcome.end);
    EXPECT_EQ(outcome.end->ScannedObjectCount, 3);
    EXPECT_FALSE(outcome.infected.contains(kept.string()));
    EXPECT_FALSE(outcome.infected.contains((tree / "copy.exe").string()));
    EXPECT_TRUE(outcome.infected.contains((tree / "other.exe").string()));
    EXPECT_EQ(testing_support::ReadWholeFile(kept.string()), excluded);
}

// Each scan setting changes what a scan does: the file types scanned, the largest content
// hashed for the cloud ("cHM"), whether clean programs go to the cloud too ("cScanType"),
// and whether the checks leave timing lines ("realTimeScanLogActive", read at start).
TEST_F(ServiceCloudTest, EachScanSettingChangesWhatAScanDoes) {
    // The engine's detections are left where they are, so that each round sees the same.
    ServiceSuggestedActionRequestResponse leave;
    leave.SuggestedAction = 2;
    ASSERT_TRUE(client.Ask(With<RK::SetSuggestedAction>(leave)));
    const auto fileTypes = [&](const std::string& types) {
        ServiceFileTypesToBeScanned request;
        request.FileTypesToBeScanned = platform::FromUtf8(types);
        ASSERT_TRUE(client.Ask(With<RK::SetFileTypesToBeScanned>(request)));
    };
    struct Round {
        fs::path folder;
        Outcome outcome;
        std::map<std::string, std::string> files;
        bool Found(const std::string& name) const {
            return outcome.infected.contains((folder / name).string());
        }
    };
    const auto asked = [&](const Round& round, const std::string& name) {
        for (const std::string& check : Requests(kHashPath))
            if (check.find(Md5Hex(round.files.at(name))) != std::string::npos) return true;
        return false;
    };
    const std::map<std::string, std::string> listed{
        {"listed.txt", "listed sample\n"}, {"listed.dat", "listed sample\n"}, {"script", kListedScript}};
    const std::string big = SuspiciousImage(std::string(3 << 19, 'x'));  // 1.5 MiB
    struct Row {
        const char* name;
        std::function<void()> set;
        std::map<std::string, std::string> files;
        std::function<bool(const Round&)> holds;
        bool unique;  // each round's contents are made new (the cloud remembers its verdicts)
    };
    const Row rows[] = {
        {"every file type", [&] { fileTypes(""); }, listed,
         [](const Round& r) { return r.Found("listed.txt") && r.Found("listed.dat") && r.Found("script"); },
         false},
        // A script is scanned whatever its name says.
        {"text files", [&] { fileTypes("txt|.Sh"); }, listed,
         [](const Round& r) {
             return r.Found("listed.txt") && !r.Found("listed.dat") && r.Found("script") &&
                    r.outcome.end->ScannedObjectCount == 2;
         },
         false},
        {"a cloud hash limit of 1 MiB", [&] { fileTypes(""); Setting("cHM", "1"); },
         {{"big.exe", big}}, [&](const Round& r) { return !asked(r, "big.exe"); }, true},
        {"a cloud hash limit of 2 MiB", [&] { Setting("cHM", "2"); },
         {{"big.exe", big}}, [&](const Round& r) { return asked(r, "big.exe"); }, true},
        {"suspicious files to the cloud", [&] { Setting("cScanType", "1"); },
         {{"clean.exe", CleanImage("")}}, [&](const Round& r) { return !asked(r, "clean.exe"); },
         true},
        {"clean programs to the cloud too", [&] { Setting("cScanType", "2"); },
         {{"clean.exe", CleanImage("")}}, [&](const Round& r) { return asked(r, "clean.exe"); },
         true},
    };
    int rounds = 0;
    for (const Row& row : rows) {
        row.set();
        // Rows written beside the service count from its next reload; the reload runs on a
        // thread of its own, so a round that still met the old settings is run again, for
        // a bounded time, not a number of tries.
        ::kill(runner_, SIGHUP);
        bool held = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!held && std::chrono::steady_clock::now() < until) {
            Round round;
            round.folder = fs::path(temp.Path()) / ("round-" + std::to_string(++rounds));
            fs::create_directories(round.folder);
            for (auto [name, bytes] : row.files) {
                if (row.unique) bytes += std::to_string(rounds);
                round.files[name] = bytes;
                Put(round.folder / name, bytes, 0755);
            }
            round.outcome = ScanToEnd(round.folder);
            ASSERT_TRUE(round.outcome.end) << row.name;
            held = row.holds(round);
        }
        EXPECT_TRUE(held) << row.name;
    }

    // No timing log while the setting is off; with it on (read at start), a mail-sender
    // check leaves its line and the domain verdict under it one too.
    ASSERT_TRUE(client.Ask(Simple(RK::EnableAllProtection)));
    ServiceScanEmailSenderRequest sender;
    sender.SenderAddress = u"someone@mail.example.test";
    ASSERT_TRUE(client.Ask(With<RK::ScanEmailSender>(sender)));
    const fs::path data = fs::path(root_) / "var/lib/VELNOR/Granite";
    EXPECT_FALSE(fs::exists(data / "VelnorOutlookLog"));
    EXPECT_FALSE(fs::exists(data / "VelnorNetFilterLog"));
    Setting("realTimeScanLogActive", "true");
    ::kill(runner_, SIGTERM);
    ::waitpid(runner_, nullptr, 0);
    StartService();
    WaitForDaemons();
    Client again;
    ASSERT_TRUE(again.Connect());
    ASSERT_TRUE(SignaturesLoaded(again));
    ASSERT_TRUE(again.Ask(Simple(RK::EnableAllProtection)));
    ASSERT_TRUE(again.Ask(With<RK::ScanEmailSender>(sender)));
    const std::string mail = testing_support::ReadWholeFile((data / "VelnorOutlookLog").string());
    EXPECT_NE(mail.find(" second\tsomeone@mail.example.test\n"), std::string::npos) << mail;
    const std::string web = testing_support::ReadWholeFile((data / "VelnorNetFilterLog").string());
    EXPECT_NE(web.find(" second\tsomeone@mail.example.test\n"), std::string::npos) << web;
    struct stat info {};
    ASSERT_EQ(::stat((data / "VelnorOutlookLog").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ServiceCloudTest, AnalysisSubmissionsOfBothKindsReachTheServerAndTheClients) {
    const std::string bytes = "a file its owner wants looked at\n";
    const fs::path file = fs::path(temp.Path()) / "look-at-me.bin";
    Put(file, bytes);
    ServiceSendToAnalysisRequest site;
    site.SiteAddress = u"https://example.invalid/";
    site.AnalysisType = 2;
    ASSERT_TRUE(client.Ask(With<RK::SendToAnalysis>(site)));
    ServiceSendToAnalysisRequest withFile;
    withFile.FileName = platform::FromUtf8(file.string());
    withFile.AnalysisType = 1;
    ASSERT_TRUE(client.Ask(With<RK::SendToAnalysis>(withFile)));

    std::map<std::string, std::vector<int>> statuses;  // id -> statuses in order
    int accepted = 0;
    client.EventsUntil(
        [&](const ServiceEvent& e) {
            auto status = e.ArgumentAs<ServiceSendAnalysisStatusResponse>();
            if (e.Kind != EK::AnalysisStatus || !status) return false;
            statuses[platform::ToUtf8(status->Id)].push_back(status->AnalysisStatus);
            if (status->AnalysisStatus == 2) ++accepted;
            return accepted == 2;
        },
        std::chrono::minutes(1));
    ASSERT_EQ(statuses.size(), 2u) << ServiceLog();
    for (const auto& [id, list] : statuses) EXPECT_EQ(list, (std::vector<int>{1, 2})) << id;

    ASSERT_EQ(Requests(kAnalysisJsonPath).size(), 1u);
    EXPECT_NE(Requests(kAnalysisJsonPath)[0].find("example.invalid"), std::string::npos);
    ASSERT_EQ(Requests(kAnalysisFilePath).size(), 1u);
    EXPECT_NE(Requests(kAnalysisFilePath)[0].find(bytes), std::string::npos);
    EXPECT_NE(Requests(kAnalysisFilePath)[0].find("filename=\"look-at-me.bin\""),
              std::string::npos);
    EXPECT_EQ(Row("SELECT group_concat(AnalysisStatus || AnalysisUniqueId, ',') FROM "
                  "(SELECT * FROM Analysis ORDER BY AnalysisUniqueId)"),
              "2file-1,2site-1");
}

}  // namespace
