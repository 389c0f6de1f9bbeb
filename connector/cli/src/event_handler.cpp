#include "event_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "platform/text.h"

namespace Velnor::detail {

LogFileWriterImpl::LogFileWriterImpl(const std::u16string& path) {
    if (path.empty()) return;
    const std::string native = platform::ToUtf8(path);
    // Non-blocking so that a FIFO planted under the name cannot hold the tool; the type is
    // checked before anything is truncated.
    int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
}

LogFileWriterImpl::~LogFileWriterImpl() {
    if (fd_ >= 0) ::close(fd_);
}

void LogFileWriterImpl::Write(const std::u16string& line) {
    if (fd_ < 0) return;
    std::string bytes = platform::ToUtf8(line) + "\n";
    const char* at = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, at, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace Velnor::detail

namespace ConnectorCli {

std::u16string FormatLocalTime(int64_t seconds) {
    if (seconds <= 0) return {};
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&time, &local) == nullptr) return {};
    char text[31];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return platform::FromUtf8(std::string_view(text, n));
}

}  // namespace ConnectorCli

namespace {

std::u16string TakeText(BSTR text) {
    std::u16string result(platform::com::BstrView(text));
    SysFreeString(text);
    return result;
}

}  // namespace

VelnorEventHandler::VelnorEventHandler(std::shared_ptr<Velnor::detail::ILogWriter> writer,
                                       std::ostream& out)
    : writer_(std::move(writer)), out_(out) {}

HRESULT VelnorEventHandler::OnFileEnd(IFileEndEventArgument* argument) {
    if (argument == nullptr) return S_OK;
    FileResult result;
    if (FAILED(argument->get_TaskId(&result.taskId))) return S_OK;
    {
        std::lock_guard hold(lock_);
        if (known_ && result.taskId != current_) return S_OK;
    }
    BSTR path = nullptr;
    if (FAILED(argument->get_Path(&path))) return S_OK;
    result.path = TakeText(path);
    IMalwareSignature* threat = nullptr;
    const HRESULT hr = argument->get_Threat(&threat);
    if (hr == Velnor::ConnectorErrors::kPathLeftOut) {
        result.kind = FileResult::LeftOut;
    } else if (FAILED(hr)) {
        result.kind = FileResult::Error;
    } else if (hr == S_FALSE || threat == nullptr) {
        result.kind = FileResult::Clean;
    } else {
        BSTR name = nullptr;
        const HRESULT named = threat->get_ThreatName(&name);
        threat->Release();
        if (FAILED(named)) return S_OK;
        result.kind = FileResult::Infected;
        result.threat = TakeText(name);
        result.time = static_cast<int64_t>(std::time(nullptr));
    }
    std::lock_guard hold(lock_);
    if (!known_) {
        if (kept_.size() >= kMaxKept) kept_.erase(kept_.begin());
        kept_.push_back(std::move(result));
    } else if (result.taskId == current_ && !done_) {
        Emit(result);
    }
    return S_OK;
}

void VelnorEventHandler::Emit(const FileResult& result) {
    switch (result.kind) {
        case FileResult::LeftOut:
            leftOut_.push_back(result.path);
            [[fallthrough]];
        case FileResult::Error:
            ++unscanned_;
            out_ << "ERROR||" << platform::ToUtf8(result.path) << std::endl;
            break;
        case FileResult::Clean:
            out_ << "CLEAN||" << platform::ToUtf8(result.path) << std::endl;
            break;
        case FileResult::Infected:
            detected_ = true;
            writer_->Write(ConnectorCli::FormatLocalTime(result.time) + u"\t" + result.path +
                           u"\t" + result.threat);
            out_ << "INFECTED|" << platform::ToUtf8(result.threat) << "|"
                 << platform::ToUtf8(result.path) << std::endl;
            break;
    }
}

HRESULT VelnorEventHandler::OnTaskEnd(ITaskEndEventArgument* argument) {
    int64_t taskId = 0;
    if (argument == nullptr || FAILED(argument->get_TaskId(&taskId))) return S_OK;
    Ending ending;
    if (FAILED(argument->get_ScannedObjectCount(&ending.scanned))) ending.scanned = 0;
    // A connector that cannot tell how the task ended tells nothing more: finished.
    ITaskEndEventArgument2* told = nullptr;
    if (SUCCEEDED(argument->QueryInterface(ITaskEndEventArgument2::kIid, reinterpret_cast<void**>(&told))) &&
        told != nullptr) {
        ScanEndState state = ScanEndFinished;
        if (SUCCEEDED(told->get_EndState(&state))) ending.state = state;
        told->Release();
    }
    std::lock_guard hold(lock_);
    if (!known_) {
        ended_[taskId] = ending;
    } else if (taskId == current_) {
        ending_ = ending;
        done_ = true;
        changed_.notify_all();
    }
    return S_OK;
}

HRESULT VelnorEventHandler::OnConnectionBroken() {
    std::lock_guard hold(lock_);
    broken_ = true;
    changed_.notify_all();
    return S_OK;
}

HRESULT VelnorEventHandler::OnUpdateEnd(IUpdateEndEventArgument* argument) {
    UpdateEndResult result{};
    if (argument == nullptr || FAILED(argument->get_Result(&result))) return S_OK;
    std::lock_guard hold(lock_);
    if (!expectingUpdate_ || updateEnd_) return S_OK;
    updateEnd_ = result;
    changed_.notify_all();
    return S_OK;
}

void VelnorEventHandler::ExpectUpdateEnd() {
    std::lock_guard hold(lock_);
    expectingUpdate_ = true;
    updateEnd_.reset();
}

VelnorEventHandler::WaitResult VelnorEventHandler::WaitForUpdateEnd(std::chrono::milliseconds timeout,
                                                                    UpdateEndResult* result) {
    std::unique_lock hold(lock_);
    changed_.wait_for(hold, timeout, [this] { return updateEnd_.has_value() || broken_; });
    if (updateEnd_) {
        *result = *updateEnd_;
        return WaitResult::Ended;
    }
    return broken_ ? WaitResult::Broken : WaitResult::TimedOut;
}

void VelnorEventHandler::SetCurrentTask(int64_t taskId) {
    std::lock_guard hold(lock_);
    known_ = true;
    current_ = taskId;
    for (const FileResult& result : kept_) {
        if (result.taskId == taskId) Emit(result);
    }
    kept_.clear();
    if (auto ended = ended_.find(taskId); ended != ended_.end()) {
        ending_ = ended->second;
        done_ = true;
    }
    ended_.clear();
    changed_.notify_all();
}

VelnorEventHandler::WaitResult VelnorEventHandler::WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock hold(lock_);
    changed_.wait_for(hold, timeout, [this] { return done_ || broken_; });
    if (done_) return WaitResult::Ended;
    return broken_ ? WaitResult::Broken : WaitResult::TimedOut;
}

bool VelnorEventHandler::Done() {
    std::lock_guard hold(lock_);
    return done_;
}

bool VelnorEventHandler::Detected() {
    std::lock_guard hold(lock_);
    return detected_;
}

int64_t VelnorEventHandler::Unscanned() {
    std::lock_guard hold(lock_);
    return unscanned_;
}

int32_t VelnorEventHandler::EndState() {
    std::lock_guard hold(lock_);
    return ending_.state;
}

int64_t VelnorEventHandler::ScannedAtEnd() {
    std::lock_guard hold(lock_);
    return ending_.scanned;
}

std::vector<std::u16string> VelnorEventHandler::LeftOut() {
    std::lock_guard hold(lock_);
    return leftOut_;
}

// ---- The sink ---------------------------------------------------------------------------------

EventHandler::EventHandler(std::shared_ptr<Velnor::IConnectorEventHandler> handler)
    : handler_(std::move(handler)) {}

EventHandler::~EventHandler() = default;

HRESULT EventHandler::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IUnknown::kIid && iid != IDispatch::kIid && iid != _IConnectorEvents::kIid) {
        return E_NOINTERFACE;
    }
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
}

ULONG EventHandler::AddRef() { return refs_.fetch_add(1) + 1; }

ULONG EventHandler::Release() {
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) {
        Unadvise();
        delete this;
    }
    return left;
}

HRESULT EventHandler::GetTypeInfoCount(uint32_t*) { return E_NOTIMPL; }
HRESULT EventHandler::GetTypeInfo(uint32_t, LCID, ITypeInfo**) { return E_NOTIMPL; }
HRESULT EventHandler::GetIDsOfNames(REFIID, OLECHAR**, uint32_t, LCID, DISPID*) {
    return E_NOTIMPL;
}

HRESULT EventHandler::Invoke(DISPID member, REFIID, LCID, uint16_t, DISPPARAMS* params, VARIANT*,
                             EXCEPINFO*, uint32_t*) {
    using namespace Velnor::ConnectorEvents;
    if (member == kOnConnectionBroken) return handler_->OnConnectionBroken();
    if ((member < kOnFileBegin || member > kOnTaskEnd) && member != kOnUpdateEnd) return S_OK;
    if (params == nullptr || params->cArgs < 1 || params->rgvarg == nullptr) return E_INVALIDARG;
    const VARIANT& argument = params->rgvarg[params->cArgs - 1];
    if ((argument.vt != VT_DISPATCH && argument.vt != VT_UNKNOWN) || argument.punkVal == nullptr) {
        return E_INVALIDARG;
    }
    IUnknown* object = argument.punkVal;
    auto call = [&]<class I>(HRESULT (Velnor::IConnectorEventHandler::*method)(I*)) -> HRESULT {
        I* typed = nullptr;
        if (FAILED(object->QueryInterface(I::kIid, reinterpret_cast<void**>(&typed)))) {
            return E_INVALIDARG;
        }
        HRESULT hr = E_FAIL;
        try {
            hr = (handler_.get()->*method)(typed);
        } catch (...) {
        }
        typed->Release();
        return hr;
    };
    switch (member) {
        case kOnFileBegin: return call(&Velnor::IConnectorEventHandler::OnFileBegin);
        case kOnFileEnd: return call(&Velnor::IConnectorEventHandler::OnFileEnd);
        case kOnTaskBegin: return call(&Velnor::IConnectorEventHandler::OnTaskBegin);
        case kOnUpdateEnd: return call(&Velnor::IConnectorEventHandler::OnUpdateEnd);
        default: return call(&Velnor::IConnectorEventHandler::OnTaskEnd);
    }
}

bool EventHandler::Advise(IConnector* connector) {
    platform::com::ComPtr<IConnectionPointContainer> container;
    if (connector == nullptr ||
        FAILED(connector->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid())) ||
        !container) {
        return false;
    }
    platform::com::ComPtr<IConnectionPoint> point;
    if (FAILED(container->FindConnectionPoint(_IConnectorEvents::kIid, point.Put())) || !point) {
        return false;
    }
    ULONG cookie = 0;
    if (FAILED(point->Advise(static_cast<IDispatch*>(this), &cookie))) return false;
    point_ = std::move(point);
    cookie_ = cookie;
    return true;
}

void EventHandler::Unadvise() {
    if (!point_) return;
    platform::com::ComPtr<IConnectionPoint> point = std::move(point_);
    point->Unadvise(cookie_);
    cookie_ = 0;
}
