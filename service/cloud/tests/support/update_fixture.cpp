#include "support/update_fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/com/com.h"
#include "platform/sevenzip/archive.h"
#include "platform/text.h"
#include "umbrane/scanning.h"
#include "velnor/scan_driver/engine_client.h"
#include "velnor/engine/engine_library.h"

namespace Velnor::Cloud::Testing {

namespace fs = std::filesystem;

void Run(const std::string& command) {
    const int status = std::system((command + " > /dev/null").c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed: " + command);
}

void WriteText(const std::string& path, std::string_view bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void MakeSet(const std::string& folder, uint32_t gmsVersion, const std::string& gmsList,
             uint32_t gbsVersion, const std::string& gbsList) {
    fs::create_directories(folder);
    const std::string lists = folder + ".lists";
    const struct {
        const char* set;
        uint32_t version;
        const std::string& list;
    } sets[] = {{"gms", gmsVersion, gmsList}, {"gbs", gbsVersion, gbsList},
                {"pes", 1, std::string()}, {"uas", 1, std::string()}};
    for (const auto& one : sets) {
        const std::string list = lists + "/" + one.set + ".txt";
        WriteText(list, one.list);
        Run(std::string(VELNOR_SIGMAKE_PROGRAM) + " --set " + one.set + " --out " + folder +
            " --version " + std::to_string(one.version) + " " + list);
    }
    fs::remove_all(lists);
}

void MakePatch(const std::string& from, const std::string& to, const std::string& out,
               uint32_t fromVersion, uint32_t toVersion) {
    Run(std::string(VELNOR_SIGPATCH_PROGRAM) + " --from " + from + " --to " + to + " --out " +
        out + " --from-version " + std::to_string(fromVersion) + " --to-version " +
        std::to_string(toVersion));
}

Publisher MakePublisher(const std::string& folder, const std::string& name, const char* type) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        std::string(type) == "RSA" ? EVP_RSA_gen(2048) : EVP_PKEY_Q_keygen(nullptr, nullptr, type),
        EVP_PKEY_free);
    if (!key) throw std::runtime_error(std::string("cannot make a key of type ") + type);
    fs::create_directories(folder);
    Publisher publisher{folder + "/" + name + ".pem", folder + "/" + name + ".pub.pem"};
    const auto write = [&](const std::string& path, bool privateKey) {
        FILE* out = std::fopen(path.c_str(), "we");
        const bool written = out != nullptr &&
                             (privateKey ? PEM_write_PrivateKey(out, key.get(), nullptr, nullptr,
                                                                0, nullptr, nullptr)
                                         : PEM_write_PUBKEY(out, key.get())) == 1;
        if (out != nullptr) std::fclose(out);
        if (!written) throw std::runtime_error("cannot write " + path);
    };
    write(publisher.privateKey, true);
    write(publisher.publicKey, false);
    ::chmod(publisher.privateKey.c_str(), 0600);
    // The service reads the public key as root; tests running as another user read it too.
    ::chmod(publisher.publicKey.c_str(), 0644);
    return publisher;
}

const Publisher& TestPublisher() {
    // One key pair for the whole test program, in a folder removed when it exits.
    struct Made {
        std::string folder;
        Publisher publisher;
        Made() {
            char pattern[] = "/tmp/velnor-publisher-XXXXXX";
            if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no folder for the key");
            folder = pattern;
            ::chmod(folder.c_str(), 0755);
            publisher = MakePublisher(folder, "publisher");
        }
        ~Made() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    };
    static const Made made;
    return made.publisher;
}

void SignFolder(const std::string& folder, const Signing& signing) {
    fs::remove(fs::path(folder) / kPackageSignatureName);
    if (signing.publisher == nullptr) return;
    const std::string version = signing.version != 0 ? std::to_string(signing.version)
                                                     : fs::path(folder).filename().string();
    Run(std::string(VELNOR_SIGPACK_PROGRAM) + " --key " + signing.publisher->privateKey +
        " --kind " + (signing.kind == PackageKind::Program ? "program" : "database") +
        " --version " + version + " " + folder);
}

void MakePackage(const std::string& folder, const std::string& archive, const Signing& signing) {
    SignFolder(folder, signing);
    fs::create_directories(fs::path(archive).parent_path());
    if (!SevenZipArchive::Compress(platform::FromUtf8(folder), platform::FromUtf8(archive)))
        throw std::runtime_error("cannot pack " + folder);
}

void MakeCorruptPatchPackage(const std::string& patch, const std::string& copy,
                             const std::string& archive) {
    fs::create_directories(copy);
    fs::copy(patch, copy);
    std::string diff = ReadText(copy + "/gms.cdb.diff");
    diff[diff.size() / 2] ^= 0x40;
    WriteText(copy + "/gms.cdb.diff", diff);
    MakePackage(copy, archive);
}

std::map<std::string, std::string> Snapshot(const std::string& folder,
                                            std::map<std::string, uint64_t>* inodes) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = entry.path().lexically_relative(folder).string();
        files[relative] = ReadText(entry.path().string());
        if (inodes != nullptr) {
            struct stat info {};
            ::stat(entry.path().c_str(), &info);
            (*inodes)[relative] = info.st_ino;
        }
    }
    return files;
}

FakeUpdateServer::FakeUpdateServer(const testing_support::Certificate& certificate)
    : server_([this](const std::string& request) { return Answer(request); }, &certificate) {}

std::u16string FakeUpdateServer::BaseUrl() const {
    return platform::FromUtf8("https://127.0.0.1:" + std::to_string(server_.Port()));
}

void FakeUpdateServer::SetAnswer(std::string json, std::string status) {
    std::lock_guard hold(lock_);
    answer_ = std::move(json);
    status_ = std::move(status);
}

void FakeUpdateServer::SetReply(const std::string& path, testing_support::Reply reply) {
    std::lock_guard hold(lock_);
    replies_[path] = std::move(reply);
}

void FakeUpdateServer::SetFile(const std::string& path, const std::string& file) {
    const std::string body = ReadText(file);
    SetReply(path, {testing_support::Response("HTTP/1.1 200 OK",
                                              "Content-Length: " + std::to_string(body.size()) +
                                                  "\r\nConnection: close\r\n",
                                              body)});
}

std::vector<std::string> FakeUpdateServer::RequestLines() {
    std::vector<std::string> lines;
    // A connection the client dropped after the handshake carries no request.
    for (const std::string& request : server_.Requests())
        if (!request.empty()) lines.push_back(request.substr(0, request.find("\r\n")));
    return lines;
}

std::string FakeUpdateServer::Body(size_t index) {
    std::vector<std::string> requests = server_.Requests();
    std::erase(requests, std::string());
    if (index >= requests.size()) return {};
    const size_t blank = requests[index].find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : requests[index].substr(blank + 4);
}

testing_support::Reply FakeUpdateServer::Answer(const std::string& request) {
    const size_t space = request.find(' ');
    const std::string method = request.substr(0, space);
    const std::string path =
        request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    std::lock_guard hold(lock_);
    if (method == "POST" && path.rfind("/api/Services/V4/", 0) == 0) {
        return {testing_support::Response(
            "HTTP/1.1 " + status_,
            "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(answer_.size()) + "\r\nConnection: close\r\n",
            answer_)};
    }
    const auto found = replies_.find(path);
    if (method == "GET" && found != replies_.end()) return found->second;
    return {testing_support::Response("HTTP/1.1 404 Not Found",
                                      "Content-Length: 9\r\nConnection: close\r\n", "not found")};
}

EngineUpdateHost::EngineUpdateHost(std::string dataFolder, std::u16string baseUrl,
                                   std::string caFile)
    : data_(std::move(dataFolder)), engineLibrary_(UMBRANE_LIBRARY_PATH) {
    settings.baseUrl = std::move(baseUrl);
    settings.tls.caFile = std::move(caFile);
    settings.deviceUniqueId = u"test-device";
    settings.operatingSystem = 4;
    settings.updateChannel = 3;
    settings.transfer.connectTimeout = std::chrono::seconds(10);
    settings.transfer.lowSpeedTime = std::chrono::seconds(2);
    settings.transfer.totalTimeout = std::chrono::seconds(60);
    settings.engineWait = std::chrono::milliseconds(0);
    settings.publisherKeyFile = TestPublisher().publicKey;
    fs::create_directories(UpdatesFolder());
}

EngineUpdateHost::~EngineUpdateHost() = default;

UpdateSettings EngineUpdateHost::Settings() {
    std::lock_guard hold(lock_);
    return settings;
}

EngineVersions EngineUpdateHost::Versions() {
    std::shared_ptr<Velnor::ScanDriver::EngineClient> engine;
    {
        std::lock_guard hold(lock_);
        engine = current_;
    }
    EngineVersions versions;
    if (!engine) return versions;
    platform::com::ComPtr<Umbrane::IDatabaseInfo> info;
    if (engine->Engine()->GetDatabaseInfo(0, info.Put()) >= 0 && info) {
        info->GetVersion(&versions.gms);
        info->GetCreationTime(&versions.gmsDate);
    }
    return versions;
}

Umbrane::CreateInstanceFunction EngineUpdateHost::EngineFactory() {
    return engineLibrary_.CreateInstance();
}

bool EngineUpdateHost::TestSignatureSet(const std::string& folder) {
    Velnor::ScanDriver::EngineClient engine;
    return engine.Open(UMBRANE_LIBRARY_PATH).empty() && engine.Initialize(folder).empty();
}

bool EngineUpdateHost::ReloadEngine() {
    auto engine = std::make_shared<Velnor::ScanDriver::EngineClient>();
    if (!engine->Open(UMBRANE_LIBRARY_PATH).empty() ||
        !engine->Initialize(SignatureFolder()).empty())
        return false;
    std::lock_guard hold(lock_);
    current_ = std::move(engine);
    return true;
}

void EngineUpdateHost::StoreUpdateInfo(const ServiceSystemInfoRequest& record) {
    std::lock_guard hold(lock_);
    records_.push_back(record);
    events_.push_back(24);
}

void EngineUpdateHost::StoreCloudScanSettings(int32_t, int32_t, int32_t) {}

void EngineUpdateHost::ClearCloudVerdicts() {
    std::lock_guard hold(lock_);
    ++cleared;
}

void EngineUpdateHost::SendUpdateProgress(int32_t percent) {
    std::lock_guard hold(lock_);
    events_.push_back(6);
    progress_.push_back(percent);
}

void EngineUpdateHost::Record(int event) {
    std::lock_guard hold(lock_);
    events_.push_back(event);
}

std::string EngineUpdateHost::Detect(const std::string& path) {
    std::shared_ptr<Velnor::ScanDriver::EngineClient> engine;
    {
        std::lock_guard hold(lock_);
        engine = current_;
    }
    if (!engine) return {};
    std::string threat;
    engine->Scan({path}, 1, 1, [&](const Velnor::ScanDriver::Verdict& verdict) {
        if (verdict.path == path) threat = verdict.threatName;
    }, [](const std::string&) {});
    return threat;
}

std::vector<int> EngineUpdateHost::Events() {
    std::lock_guard hold(lock_);
    return events_;
}

std::vector<int32_t> EngineUpdateHost::Progress() {
    std::lock_guard hold(lock_);
    return progress_;
}

std::vector<ServiceSystemInfoRequest> EngineUpdateHost::Records() {
    std::lock_guard hold(lock_);
    return records_;
}

void EngineUpdateHost::Log(std::string_view line) {
    std::lock_guard hold(lock_);
    log_.emplace_back(line);
}

std::vector<std::string> EngineUpdateHost::LogLines() {
    std::lock_guard hold(lock_);
    return log_;
}

}  // namespace Velnor::Cloud::Testing
