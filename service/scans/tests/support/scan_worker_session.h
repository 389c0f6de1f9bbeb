// The service program run as root through the runner on the bundled signature set plus a
// generated main set (its own entries and one harmless file), with a client of its sockets
// and a work folder of the test's: the session of the scan worker's integration tests.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "ipc/testing/service_session.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"

namespace scan_worker_session {

using namespace service_session;

const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kHarmless = "a harmless file that the generated set names\n";

inline std::string Slurp(const fs::path& path) { return testing_support::ReadWholeFile(path); }

inline void Put(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}


// A zip archive whose members are stored uncompressed.
inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& members) {
    auto crc32 = [](const std::string& data) {
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char byte : data) {
            crc ^= byte;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    auto u16 = [](std::string& out, uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    auto u32 = [&](std::string& out, uint32_t v) {
        u16(out, static_cast<uint16_t>(v & 0xFFFF));
        u16(out, static_cast<uint16_t>(v >> 16));
    };
    std::string body, directory;
    for (const auto& [name, data] : members) {
        const uint32_t offset = static_cast<uint32_t>(body.size());
        const uint32_t crc = crc32(data);
        u32(body, 0x04034b50);
        u16(body, 10);
        u16(body, 0);
        u16(body, 0);
        u16(body, 0);
        u16(body, 0);
        u32(body, crc);
        u32(body, static_cast<uint32_t>(data.size()));
        u32(body, static_cast<uint32_t>(data.size()));
        u16(body, static_cast<uint16_t>(name.size()));
        u16(body, 0);
        body += name + data;
        u32(directory, 0x02014b50);
        u16(directory, 20);
        u16(directory, 10);
        for (int i = 0; i < 4; ++i) u16(directory, 0);
        u32(directory, crc);
        u32(directory, static_cast<uint32_t>(data.size()));
        u32(directory, static_cast<uint32_t>(data.size()));
        u16(directory, static_cast<uint16_t>(name.size()));
        for (int i = 0; i < 4; ++i) u16(directory, 0);
        u32(directory, 0);
        u32(directory, offset);
        directory += name;
    }
    std::string end;
    u32(end, 0x06054b50);
    u16(end, 0);
    u16(end, 0);
    u16(end, static_cast<uint16_t>(members.size()));
    u16(end, static_cast<uint16_t>(members.size()));
    u32(end, static_cast<uint32_t>(directory.size()));
    u32(end, static_cast<uint32_t>(body.size()));
    u16(end, 0);
    return body + directory + end;
}

// A child process that maps the images executable, as a program maps its libraries, for
// as long as this object lives.
class MappedImages {
  public:
    explicit MappedImages(const std::vector<fs::path>& images) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            char byte = 'y';
            for (const fs::path& image : images) {
                int fd = ::open(image.c_str(), O_RDONLY);
                if (::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED)
                    byte = 'n';
            }
            (void)!::write(ready[1], &byte, 1);
            ::pause();
            _exit(0);
        }
        char byte = 0;
        mapped_ = child_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~MappedImages() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    MappedImages(const MappedImages&) = delete;
    MappedImages& operator=(const MappedImages&) = delete;
    bool Mapped() const { return mapped_; }
    pid_t Pid() const { return child_; }

  private:
    pid_t child_ = -1;
    bool mapped_ = false;
};

class ScanWorkerTest : public DispatcherTest {
  protected:
    void SetUp() override {
#ifndef VELNOR_DEFAULT_SIGNATURES
        GTEST_SKIP() << "built without the engine object or the bundled signature set";
#else
        if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
        // The signatures go in place before the service starts (it loads them at start).
        char pattern[] = "/tmp/velnor-scanwork-XXXXXX";
        work_ = ::mkdtemp(pattern);
        ::chmod(work_.c_str(), 0755);
        // The scheduler reads its time from this file: the test moves it.
        clock_ = work_ + "/clock";
        SetClock(kClockStart);
        ::setenv("VELNOR_SCHEDULER_CLOCK_FILE", clock_.c_str(), 1);
        DispatcherTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client_.Connect());
        ASSERT_TRUE(SignaturesLoaded(client_));
        ServiceArchiveScanRequestResponse archives;
        archives.IsEnabled = true;
        client_.Ask(With<RK::SetArchiveScan>(archives));
        // The quick and full scans walk the whole machine: what they find there is reported
        // and left alone. The test of the threat actions asks for quarantine itself.
        SuggestAction(2);
#endif
    }
    void SuggestAction(int32_t action) {
        ServiceSuggestedActionRequestResponse suggested;
        suggested.SuggestedAction = action;
        ASSERT_TRUE(client_.Ask(With<RK::SetSuggestedAction>(suggested)));
    }
    // The bundled set with a generated main set in place of its own (its entries and one
    // more), before the service loads it at start.
    void BeforeServiceStart() override {
#ifdef VELNOR_DEFAULT_SIGNATURES
        const fs::path signatures = fs::path(root_) / "var/lib/VELNOR/Granite/Signatures";
        fs::create_directories(signatures);
        for (const auto& entry : fs::directory_iterator(VELNOR_DEFAULT_SIGNATURES)) {
            if (entry.path().extension() == ".cdb" &&
                !entry.path().filename().string().starts_with("gms")) {
                fs::copy_file(entry.path(), signatures / entry.path().filename());
            }
        }
        const fs::path sample = fs::path(work_) / "harmless.sample";
        Put(sample, kHarmless);
        const fs::path list = fs::path(work_) / "gms.txt";
        // The bundled main set's own entries (the detection test file) stay in it.
        Put(list, Slurp(std::string(VELNOR_SOURCE_DIR) + "/engine/scanning/defaults/gms.txt") +
                      testing_support::RunCommand("md5sum " + sample.string() +
                                                  " | cut -c1-32 | tr -d '\\n'") +
                      " * Test.Harmless.Entry\n");
        ASSERT_EQ(Run({VELNOR_SIGMAKE_PROGRAM, "--set", "gms", "--out", signatures.string(),
                       list.string()}),
                  0);
#endif
    }
    void TearDown() override {
        ::unsetenv("VELNOR_SCHEDULER_CLOCK_FILE");
        if (!root_.empty()) DispatcherTest::TearDown();
        if (!work_.empty()) fs::remove_all(work_);
    }

    int64_t Start(RK kind, const std::vector<std::string>& paths = {}) {
        std::shared_ptr<ServiceScanTaskResponse> reply;
        if (kind == RK::ScanFiles || kind == RK::ScanRemovableDrives) {
            ServiceScanFilesRequest request;
            for (const std::string& path : paths) request.Paths.push_back(platform::FromUtf8(path));
            request.TaskName = u"test scan";
            reply = client_.Response<ServiceScanTaskResponse>(
                kind == RK::ScanFiles ? With<RK::ScanFiles>(request)
                                      : With<RK::ScanRemovableDrives>(request));
        } else {
            reply = client_.Response<ServiceScanTaskResponse>(Simple(kind));
        }
        EXPECT_TRUE(reply);
        return reply ? reply->TaskId : 0;
    }
    void Manage(RK kind, int64_t id, bool pause = false) {
        ServiceManageScanTaskRequest request;
        request.TaskId = id;
        request.Pause = pause;
        if (kind == RK::PauseResumeScanTask) {
            client_.Ask(With<RK::PauseResumeScanTask>(request));
        } else {
            client_.Ask(With<RK::StopScanTask>(request));
        }
    }
    // The events of a task up to its end (included).
    std::vector<ServiceEvent> UntilEnd(int64_t id, std::chrono::seconds limit) {
        std::vector<ServiceEvent> mine;
        bool ended = false;
        client_.EventsUntil(
            [&](const ServiceEvent& event) {
                if (TaskOf(event) == id) mine.push_back(event);
                ended = event.Kind == EK::TaskEnd && TaskOf(event) == id;
                return ended;
            },
            limit);
        EXPECT_TRUE(ended) << "task " << id << " did not end";
        return mine;
    }
    // The file events of a task that reported infected files, by path, up to its end.
    std::map<std::string, std::shared_ptr<ServiceFileEndEventArgument>> InfectedUntilEnd(
        int64_t id, std::chrono::seconds limit = std::chrono::seconds(120)) {
        std::map<std::string, std::shared_ptr<ServiceFileEndEventArgument>> infected;
        for (const ServiceEvent& event : UntilEnd(id, limit)) {
            if (event.Kind != EK::FileEnd) continue;
            auto end = event.ArgumentAs<ServiceFileEndEventArgument>();
            if (end->IsInfected) infected[platform::ToUtf8(end->Path)] = end;
        }
        return infected;
    }
    // Adds an exclusion as a client does: a folder, or a file (size: its content row's).
    void Exclude(const fs::path& path, int64_t size = 0) {
        ServiceWhiteListData request;
        WhiteListData entry;
        entry.FileName = platform::FromUtf8(path.string());
        entry.Size = size;
        request.Items = {entry};
        ASSERT_TRUE(client_.Ask(With<RK::AddWhiteListEntries>(request)));
    }
    std::string Row(const std::string& sql) { return QueryText(Database(), sql); }
    // A daily custom scan of the paths, stored and then made due on the scheduler's clock
    // (once a test: the clock moves from its start); the id of the task that begins, or 0.
    int64_t ScheduledScan(const std::vector<std::string>& paths) {
        ServiceSetTimerSettingsRequest task;
        task.Type = 1;
        task.ScanType = 3;  // custom
        task.Work = 2;      // daily
        task.TimeOfTask = kClockStart + 90;
        task.TaskRepeatValue = u"";
        for (const std::string& path : paths) {
            task.CustomScanPaths.push_back(platform::FromUtf8(path));
        }
        EXPECT_TRUE(client_.Ask(With<RK::SaveScheduledScan>(task)).has_value());
        SetClock(kClockStart + 95);
        int64_t id = 0;
        client_.EventsUntil(
            [&](const ServiceEvent& event) {
                if (event.Kind != EK::TaskBegin) return false;
                auto begin = event.ArgumentAs<ServiceTaskBeginEventArgument>();
                if (begin->Type == ScanTypeCustom) id = begin->TaskId;
                return id != 0;
            },
            std::chrono::seconds(60));
        return id;
    }
    void SetClock(int64_t seconds) {
        const std::string next = clock_ + ".next";
        Put(next, std::to_string(seconds) + "\n");
        fs::rename(next, clock_);
    }

    // 2026-01-01 00:00:30 UTC.
    static constexpr int64_t kClockStart = 1767225630;
    Client client_;
    std::string work_;
    std::string clock_;
};

}  // namespace scan_worker_session
