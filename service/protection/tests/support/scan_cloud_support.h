// What the tests of the on-access decision and of the scan worker share: the engine on the
// bundled signature set, suspicious images, files whose state has settled (so that their
// verdicts may be cached), and the fake cloud's answers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "support/pe_builder.h"
#include "support/web_filter_support.h"
#include "velnor/protection/on_access_scan.h"
#include "velnor/protection/scan_cache.h"
#include "velnor/seams/event_sink.h"

namespace scan_cloud_testing {

constexpr std::string_view kTestFile =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr char kHashPath[] = "/api/FileSubmissions/v1/SubmitFileHashesFromDesktop";

class NoEvents final : public EventSink {
    void Broadcast(const SerializedObject&) override {}
};

// The on-access decision for the file at path, as the file filter asks it, with what it
// leaves for after the verdict done before the return.
inline fsfilter::Verdict Decide(Velnor::Protection::OnAccessScanner& scanner,
                                const std::string& path, pid_t opener = ::getpid()) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Velnor::Protection::FileScanRequest request;
    request.fd = fd.Get();
    request.path = platform::FromUtf8(path);
    request.processId = uint32_t(opener);
    Velnor::Protection::FileDecision decision = scanner.Decide(request);
    if (decision.then) decision.then();
    return decision.verdict;
}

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
    return web_filter_testing::LoadEngine(signatures);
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
inline std::string WriteSettled(Velnor::Protection::ScanCache& cache,
                                testing_support::TempFolder& dir, const std::string& name,
                                std::string_view bytes) {
    const std::string path = dir.Join(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto state = cache.Snapshot(fd.Get());
        if (!state || state->settled) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return path;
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

}  // namespace scan_cloud_testing
