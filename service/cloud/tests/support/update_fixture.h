// What the update client's tests share: signature sets and patches made by the suite's own
// tools, 7z packages signed by the suite's signing command and made by its 7-Zip wrapper, a
// fake update server on 127.0.0.1 with its own authority, and an UpdateHost over the real
// engine library.
#pragma once

#include <atomic>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/digests.h"
#include "platform/testing/test_certificates.h"
#include "platform/testing/test_http_server.h"
#include "velnor/cloud/package_signature.h"
#include "velnor/cloud/update_host.h"
#include "velnor/engine/engine_library.h"

namespace Velnor::ScanDriver {
class EngineClient;
}

namespace Velnor::Cloud::Testing {

using testing_support::Md5Hex;
// Runs a command through the shell; throws when it does not exit with 0.
void Run(const std::string& command);
void WriteText(const std::string& path, std::string_view bytes);
std::string ReadText(const std::string& path);

// One signature set in folder: gms from gmsList, gbs from gbsList (each "<md5> <size> <name>"
// lines), an empty pes and uas; gms and gbs carry their own versions.
void MakeSet(const std::string& folder, uint32_t gmsVersion, const std::string& gmsList,
             uint32_t gbsVersion = 1, const std::string& gbsList = {});
void MakePatch(const std::string& from, const std::string& to, const std::string& out,
               uint32_t fromVersion, uint32_t toVersion);
// An update publisher's key pair (PEM files).
struct Publisher {
    std::string privateKey;
    std::string publicKey;
};
// A new key pair of type ("ED25519" or "RSA") written into folder as name.pem and
// name.pub.pem.
Publisher MakePublisher(const std::string& folder, const std::string& name,
                        const char* type = "ED25519");
// The publisher of the tests' packages, made once per test program (removed at its exit).
const Publisher& TestPublisher();

// How a package is signed: by whom (none: no package.sig), as which kind, and as which
// version (0: the version its folder is named with).
struct Signing {
    const Publisher* publisher = &TestPublisher();
    PackageKind kind = PackageKind::Database;
    int64_t version = 0;
};
// Signs folder with the suite's signing command as signing says.
void SignFolder(const std::string& folder, const Signing& signing = {});
// A 7z package of folder (stored under the folder's own name) at archive, signed first.
void MakePackage(const std::string& folder, const std::string& archive,
                 const Signing& signing = {});
// A signed package at archive of a copy of the patch folder (made at copy, which names the
// package's folder) whose gms diff has one bit flipped in its middle: a patch the publisher
// signed that the engine refuses.
void MakeCorruptPatchPackage(const std::string& patch, const std::string& copy,
                             const std::string& archive);

// Every file of a folder tree: relative path -> bytes, with the inode of each file in inodes.
std::map<std::string, std::string> Snapshot(const std::string& folder,
                                            std::map<std::string, uint64_t>* inodes = nullptr);

// The update server: answers the two check requests with the set answer and every GET with
// the reply registered for its path (404 otherwise).
class FakeUpdateServer {
  public:
    explicit FakeUpdateServer(const testing_support::Certificate& certificate);
    std::u16string BaseUrl() const;
    void SetAnswer(std::string json, std::string status = "200 OK");
    void SetReply(const std::string& path, testing_support::Reply reply);
    void SetFile(const std::string& path, const std::string& file);
    // The request lines ("GET /path HTTP/1.1") received so far, and the body of one request.
    std::vector<std::string> RequestLines();
    std::string Body(size_t index);

  private:
    testing_support::Reply Answer(const std::string& request);
    std::mutex lock_;
    std::string answer_, status_ = "200 OK";
    std::map<std::string, testing_support::Reply> replies_;
    testing_support::TestHttpServer server_;
};

// The host over the real engine library: engines made by the scan driver's client, events
// and records kept for the test.
class EngineUpdateHost final : public UpdateHost {
  public:
    EngineUpdateHost(std::string dataFolder, std::u16string baseUrl, std::string caFile);
    ~EngineUpdateHost() override;

    std::string SignatureFolder() override { return data_ + "/Signatures"; }
    std::string UpdatesFolder() override { return data_ + "/Updates"; }
    UpdateSettings Settings() override;
    EngineVersions Versions() override;
    bool EngineReloading() override { return reloading; }
    Umbrane::CreateInstanceFunction EngineFactory() override;
    bool TestSignatureSet(const std::string& folder) override;
    bool ReloadEngine() override;
    void StoreUpdateInfo(const ServiceSystemInfoRequest& record) override;
    void StoreCloudScanSettings(int32_t hashMB, int32_t fileMB, int32_t scanType) override;
    void ClearCloudVerdicts() override;
    void ReportProtectionStatus() override {}
    void SendUpdateProgress(int32_t percent) override;
    void SendNoUpdate() override { Record(8); }
    void SendUpdateFailed() override { Record(27); }
    void SendUpdateAvailable() override { Record(28); }
    platform::Event& StopEvent() override { return stop; }
    void Log(std::string_view line) override;

    // The threat name the current engine gives the file ("" when clean or no engine).
    std::string Detect(const std::string& path);
    std::vector<int> Events();
    std::vector<int32_t> Progress();
    std::vector<ServiceSystemInfoRequest> Records();
    std::vector<std::string> LogLines();

    UpdateSettings settings;
    std::atomic<bool> reloading{false};  // an engine reload after an update still runs
    platform::Event stop{platform::ResetMode::kManual};
    int cleared = 0;

  private:
    void Record(int event);
    std::string data_;
    // The engine library the update client's test loads come from, as the service lends it.
    Velnor::Engine::EngineLibrary engineLibrary_;
    std::mutex lock_;
    std::shared_ptr<Velnor::ScanDriver::EngineClient> current_;
    std::vector<int> events_;
    std::vector<int32_t> progress_;
    std::vector<ServiceSystemInfoRequest> records_;
    std::vector<std::string> log_;
};

}  // namespace Velnor::Cloud::Testing
