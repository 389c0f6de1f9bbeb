#include "ui/testing/scripted_service.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "ipc/pipe.h"

namespace ui_testing {

ScopedRoot::ScopedRoot() {
    if (const char* value = ::getenv("VELNOR_ROOT")) {
        previous_ = value;
        had_previous_ = true;
    }
    ::setenv("VELNOR_ROOT", folder_.Path().c_str(), 1);
}

ScopedRoot::~ScopedRoot() {
    if (had_previous_)
        ::setenv("VELNOR_ROOT", previous_.c_str(), 1);
    else
        ::unsetenv("VELNOR_ROOT");
}

UnservedSockets::UnservedSockets(const std::u16string& name, Kind kind) {
    for (const std::u16string& pipe : {name, name + u"-events"}) {
        const std::string path = Kestrin::SocketPathOf(pipe);
        sockaddr_un address{};
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0 || path.empty() || path.size() >= sizeof address.sun_path) {
            if (fd >= 0) ::close(fd);
            made_ = false;
            continue;
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        paths_.push_back(path);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            (kind == kListening && ::listen(fd, 16) != 0)) {
            ::close(fd);
            made_ = false;
            continue;
        }
        // Closed at once, a bound socket leaves its path behind with nobody listening.
        if (kind == kNobodyListens)
            ::close(fd);
        else
            fds_.push_back(fd);
    }
}

UnservedSockets::~UnservedSockets() {
    for (int fd : fds_) ::close(fd);
    for (const std::string& path : paths_) ::unlink(path.c_str());
}

ScriptedService::ScriptedService(std::u16string name) : name_(std::move(name)) { Restart(); }

ScriptedService::~ScriptedService() { Stop(); }

void ScriptedService::Restart() {
    Stop();
    server_ = std::make_unique<Kestrin::KestrinPipeServer>(name_);
    server_->RequestHandlers().Add(this, &ScriptedService::OnRequest);
    server_->StartPending();
}

void ScriptedService::Stop() {
    if (server_) server_->Stop();
    server_.reset();
}

void ScriptedService::Answer(ServiceRequestKind kind, SerializedObject reply) {
    Answer(kind, [reply](const ServiceRequest&) { return reply; });
}

void ScriptedService::Answer(ServiceRequestKind kind, Script script) {
    std::lock_guard hold(lock_);
    answers_[kind] = std::move(script);
}

void ScriptedService::AnswerOthers(Script script) {
    std::lock_guard hold(lock_);
    others_ = std::move(script);
}

std::vector<int32_t> ScriptedService::Kinds() {
    std::vector<int32_t> kinds;
    for (const auto& request : Requests()) kinds.push_back(static_cast<int32_t>(request.Kind));
    return kinds;
}

std::vector<ServiceRequest> ScriptedService::Requests() {
    std::lock_guard hold(lock_);
    return requests_;
}

std::vector<ServiceRequest> ScriptedService::Requests(ServiceRequestKind kind) {
    std::vector<ServiceRequest> found;
    for (auto& request : Requests())
        if (request.Kind == kind) found.push_back(request);
    return found;
}

bool ScriptedService::WaitForRequests(ServiceRequestKind kind, size_t count,
                                      std::chrono::milliseconds within) {
    return Eventually([&] { return Requests(kind).size() >= count; }, within);
}

bool ScriptedService::WaitForEventClients(size_t count, std::chrono::milliseconds within) {
    return Eventually(
        [&] { return server_ && server_->CountInState(Kestrin::Pipe::Connected).second >= count; },
        within);
}

void ScriptedService::Broadcast(const SerializedObject& event) {
    if (server_) server_->Broadcast(event);
}

void ScriptedService::PlayScan(int64_t task_id, int32_t type,
                               const std::vector<std::u16string>& files,
                               const std::vector<std::u16string>& infected) {
    ServiceScanTaskBeginArgument begin;
    begin.TaskId = task_id;
    begin.Type = type;
    begin.MaxProgress = 10000;
    Broadcast(ServiceEvent::MakeTaskBegin(begin));
    int64_t infected_count = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const int64_t progress = static_cast<int64_t>(10000 * (i + 1) / files.size());
        ServiceFileBeginEventArgument file_begin;
        file_begin.TaskId = task_id;
        file_begin.Type = type;
        file_begin.Progress = progress;
        file_begin.Path = files[i];
        file_begin.MaxProgress = 10000;
        Broadcast(ServiceEvent::Make<ServiceEventKind::FileBegin>(file_begin));
        ServiceFileEndEventArgument file_end;
        file_end.TaskId = task_id;
        file_end.Type = type;
        file_end.Progress = progress;
        file_end.Path = files[i];
        for (const auto& bad : infected) file_end.IsInfected |= bad == files[i];
        if (file_end.IsInfected) {
            file_end.ThreatName = u"Test.Threat";
            ++infected_count;
        }
        Broadcast(ServiceEvent::MakeFileEnd(file_end));
    }
    ServiceScanTaskEndArgument end;
    end.TaskId = task_id;
    end.Type = type;
    end.MaxProgress = 10000;
    end.ScannedObjectCount = static_cast<int64_t>(files.size());
    end.InfectedObjectCount = infected_count;
    Broadcast(ServiceEvent::Make<ServiceEventKind::TaskEnd>(end));
}

void ScriptedService::PlayProtectionSwitched(bool on) {
    Broadcast(ServiceEvent::MakeSimple(on ? ServiceEventKind::AllProtectionEnabled
                                          : ServiceEventKind::AllProtectionDisabled));
}

void ScriptedService::PlayUpdateProgress(const std::vector<int32_t>& percents) {
    for (int32_t percent : percents) {
        ServiceUpdateProgressArgument progress;
        progress.Percent = percent;
        Broadcast(ServiceEvent::MakeUpdateProgress(progress));
    }
}

void ScriptedService::OnRequest(void* context, Kestrin::NamedPipeServer*,
                                const Kestrin::PeerCredentials&, const SerializedObject& message,
                                SerializedObject& reply) {
    auto* self = static_cast<ScriptedService*>(context);
    ServiceRequest request(message);
    Script answer;
    {
        std::lock_guard hold(self->lock_);
        self->requests_.push_back(request);
        auto found = self->answers_.find(request.Kind);
        answer = found != self->answers_.end() ? found->second : self->others_;
    }
    if (answer) reply = answer(request);
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds within,
                const std::function<void()>& idle) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (idle)
            idle();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace ui_testing
