// What the tests of the file judge, the on-access decision and the scan worker share: the
// engine on the bundled signature set over a real database and real caches, suspicious
// images, files whose state has settled (so that their verdicts may be cached), and a fake
// cloud service.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "platform/testing/test_certificates.h"
#include "platform/testing/test_http_server.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/engine_loading.h"
#include "support/pe_builder.h"
#include "velnor/cloud/cloud_host.h"
#include "velnor/database/init_database.h"
#include "velnor/judging/file_judge.h"
#include "velnor/judging/file_open.h"
#include "velnor/judging/scan_cache.h"
#include "velnor/judging/verdict_caches.h"
#include "velnor/seams/event_sink.h"
#include "velnor/seams/service_site.h"

namespace scan_cloud_testing {

constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr char kHashPath[] = "/api/FileSubmissions/v1/SubmitFileHashesFromDesktop";

class NoEvents final : public Velnor::Seams::EventSink {
    void Broadcast(const SerializedObject&) override {}
    void BroadcastToOtherUser(uid_t, uid_t, const SerializedObject&) override {}
};

// The engine on a copy of the bundled signature set in the folder's "signatures"; null
// when it does not load or the build has no bundled set.
inline std::shared_ptr<Umbrane::IUmbrane> LoadBundledEngine(testing_support::TempFolder& dir) {
#ifdef VELNOR_DEFAULT_SIGNATURES
    const std::string signatures = dir.Join("signatures");
    std::filesystem::create_directories(signatures);
    for (const auto& entry : std::filesystem::directory_iterator(VELNOR_DEFAULT_SIGNATURES)) {
        if (entry.path().extension() == ".cdb")
            std::filesystem::copy_file(entry.path(),
                                       std::filesystem::path(signatures) / entry.path().filename());
    }
    return engine_testing::LoadEngine(signatures);
#else
    (void)dir;
    return nullptr;
#endif
}

// A PE image without sections, which the engine's heuristics call suspicious; tail makes
// each content (and so its MD5) its own.
inline std::string SuspiciousImage(const std::string& tail) {
    Umbrane::Testing::PeSpec spec;
    spec.sections.clear();
    const std::vector<uint8_t> image = Umbrane::Testing::BuildPe(spec);
    return std::string(image.begin(), image.end()) + tail;
}

// Writes the file and waits until its state has settled, so that its verdict may be
// cached; its path.
inline std::string WriteSettled(Velnor::Judging::ScanCache& cache, testing_support::TempFolder& dir,
                                const std::string& name, std::string_view bytes) {
    const std::string path = dir.Join(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // Whatever the umask: a record is kept only for a file nobody but its owner, root, can write.
    ::chmod(path.c_str(), 0644);
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto state = cache.Snapshot(fd.Get());
        if (!state || state->settled) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return path;
}

// The open file `fd` as the judge takes it, named `name`.
inline Velnor::Judging::JudgedFile Described(int fd, const std::string& name) {
    Velnor::Judging::JudgedFile file;
    file.fd = fd;
    file.statusTakenAt = Velnor::VerdictFiles::SystemFileTime();
    EXPECT_TRUE(Velnor::Judging::StatDescriptor(fd, file.status));
    file.name = platform::FromUtf8(name);
    return file;
}

// One element of the fake cloud's "fileScanResults": a final verdict on the content.
inline std::string CloudVerdictElement(const std::string& md5, bool infected,
                                       const std::string& threat) {
    return R"({"id":"v","isInfected":)" + std::string(infected ? "true" : "false") +
           R"(,"md5":")" + md5 + R"(","threatName":")" + threat + R"(","scanResult":0})";
}

// The fake cloud's answer body: the elements of the MD5s the request asks about.
inline std::string CloudAnswerBody(const std::map<std::string, std::string>& elements,
                                   const std::string& request) {
    std::string list;
    for (const auto& [md5, element] : elements)
        if (request.find(md5) != std::string::npos) list += (list.empty() ? "" : ",") + element;
    return "{\"fileScanResults\":[" + list + "]}";
}

// The engine on the bundled signature set, a real database and real verdict caches in a
// folder of the test's, and a fake cloud service on 127.0.0.1 (with an authority of its own)
// that answers each asked MD5 the test gave an answer for: the ground of the tests of the
// on-access decision and of the worker over the caches, each of which adds the parts it
// drives. Skipped (reason printed) in a build without the bundled set.
class EngineAndCachesTest : public ::testing::Test {
  protected:
    // `authority`: the stem of the fake cloud's certificates.
    explicit EngineAndCachesTest(const std::string& authority) : authority_(authority) {}

    void SetUp() override {
#ifndef VELNOR_DEFAULT_SIGNATURES
        GTEST_SKIP() << "built without the bundled signature set";
#else
        engine_ = LoadBundledEngine(dir_);
        ASSERT_TRUE(engine_) << "the engine did not load";
        const std::u16string data = platform::FromUtf8(dir_.Join("data"));
        std::filesystem::create_directories(dir_.Join("data"));
        InitDatabase(database_, Velnor::Database::DatabasePaths::In(data), {});
        database_.InitScanLogs();
        paths_.dataFolder = data;
        cache_.SetCacheFolder(platform::FromUtf8(dir_.Join("cache")));
        cache_.EnsureCacheDirectory();
        hashVerdicts_.SetCacheFolder(platform::FromUtf8(dir_.Join("cache")));
#endif
    }
    void TearDown() override { OpenGate(); }

    // The fake cloud for the service's side: its address (empty before UseCloud), trusted
    // through the test's authority, and uploads up to `uploadLimit` bytes.
    Velnor::Cloud::CloudSettings CloudSettings(int64_t uploadLimit) {
        std::lock_guard hold(cloudLock_);
        Velnor::Cloud::CloudSettings settings;
        settings.hashSubmissionUrl = cloudUrl_;
        settings.tls.caFile = authority_.caFile;
        settings.transfer.totalTimeout = std::chrono::seconds(10);
        settings.uploadLimitBytes = uploadLimit;
        return settings;
    }
    // Starts the fake cloud, which answers each asked MD5 by cloudAnswers_ (a verdict
    // element; none: not in the answer), or the whole request by cloudFailure_, once the
    // gate is open.
    void UseCloud() {
        server_ = std::make_unique<testing_support::TestHttpServer>(
            [this](const std::string& request) {
                std::unique_lock hold(cloudLock_);
                gate_.wait(hold, [this] { return gateOpen_; });
                if (!cloudFailure_.empty()) return testing_support::JsonReply(cloudFailure_, "");
                return testing_support::JsonReply("200 OK",
                                                  CloudAnswerBody(cloudAnswers_, request));
            },
            &authority_.server);
        std::lock_guard hold(cloudLock_);
        cloudUrl_ = "https://127.0.0.1:" + std::to_string(server_->Port()) + kHashPath;
    }
    void Answer(const std::string& md5, bool infected, const std::string& threat) {
        std::lock_guard hold(cloudLock_);
        cloudAnswers_[md5] = CloudVerdictElement(md5, infected, threat);
    }
    void OpenGate() {
        {
            std::lock_guard hold(cloudLock_);
            gateOpen_ = true;
        }
        gate_.notify_all();
    }
    size_t CloudRequests() { return server_ ? server_->Requests().size() : 0; }

    // A file whose state has settled, so that its verdict may be cached; its path.
    std::string Write(const std::string& name, std::string_view bytes) {
        return WriteSettled(cache_, dir_, name, bytes);
    }
    Velnor::VerdictFiles::CachedVerdictCode CacheCode(const std::string& path) {
        return cache_.Lookup(std::u16string_view(platform::FromUtf8(path))).code;
    }

    testing_support::TempFolder dir_;
    std::shared_ptr<Umbrane::IUmbrane> engine_;
    Velnor::Database::ServiceDatabase database_;
    Velnor::Seams::DataPaths paths_;
    Velnor::Judging::ScanCache cache_{engine_testing::TestEngineLibrary()};
    Velnor::Judging::HashVerdictCache hashVerdicts_{engine_testing::TestEngineLibrary()};

    testing_support::LocalAuthority authority_;
    std::mutex cloudLock_;
    std::string cloudUrl_;
    std::map<std::string, std::string> cloudAnswers_;
    std::string cloudFailure_;
    std::condition_variable gate_;  // the fake cloud answers once the gate is open
    bool gateOpen_ = true;
    std::unique_ptr<testing_support::TestHttpServer> server_;
};

}  // namespace scan_cloud_testing
