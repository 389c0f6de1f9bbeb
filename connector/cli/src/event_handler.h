// How the console tool follows a scan: the sink advised on the Connector, the handler that
// turns the events of the tool's own task into lines, and the writers of the optional log.
//
// Events arrive on the connector's event thread while the main thread waits. The task id is
// known only once the scan call has returned, and the service may end a short task before
// that: so from the moment the sink is advised the handler keeps the file results and the
// task ends of every task, by task id, and when the tool names its task it prints what that
// task already sent and forgets the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "velnor/connector/interfaces.h"

namespace Velnor {

namespace detail {

class ILogWriter {
  public:
    virtual ~ILogWriter() = default;
    virtual void Write(const std::u16string& line) = 0;
};

// Appends lines to a file, UTF-8, one "\n" after each, flushed at once. The file is
// truncated when opened; the path must not be a symbolic link and must name a regular file
// (or nothing yet), so a planted link or device cannot receive the lines. A writer that could
// not open its file, or was given an empty path, writes nothing.
class LogFileWriterImpl final : public ILogWriter {
  public:
    explicit LogFileWriterImpl(const std::u16string& path);
    ~LogFileWriterImpl() override;
    void Write(const std::u16string& line) override;
    bool IsOpen() const noexcept { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

class LogNullWriterImpl final : public ILogWriter {
  public:
    void Write(const std::u16string&) override {}
};

}  // namespace detail

class IConnectorEventHandler {
  public:
    virtual ~IConnectorEventHandler() = default;
    virtual HRESULT OnFileBegin(IFileBeginEventArgument*) { return S_OK; }
    virtual HRESULT OnFileEnd(IFileEndEventArgument*) { return S_OK; }
    virtual HRESULT OnTaskBegin(ITaskBeginEventArgument*) { return S_OK; }
    virtual HRESULT OnTaskEnd(ITaskEndEventArgument*) { return S_OK; }
    virtual HRESULT OnConnectionBroken() { return S_OK; }
    virtual HRESULT OnUpdateEnd(IUpdateEndEventArgument*) { return S_OK; }
};

}  // namespace Velnor

class VelnorEventHandler final : public Velnor::IConnectorEventHandler {
  public:
    // Lines go to out, guarded by the handler's own lock.
    VelnorEventHandler(std::shared_ptr<Velnor::detail::ILogWriter> writer, std::ostream& out);

    HRESULT OnFileEnd(IFileEndEventArgument* argument) override;
    HRESULT OnTaskEnd(ITaskEndEventArgument* argument) override;
    HRESULT OnConnectionBroken() override;
    HRESULT OnUpdateEnd(IUpdateEndEventArgument* argument) override;

    // Names the tool's task: prints what it already sent, and ends the wait at once when it
    // has already ended. Results of other tasks are dropped from then on.
    void SetCurrentTask(int64_t taskId);
    enum class WaitResult { Ended, Broken, TimedOut };
    // Waits for the end of the current task or a broken connection, at most timeout.
    WaitResult WaitForEnd(std::chrono::milliseconds timeout);
    bool Done();
    // True once an INFECTED line of the tool's task was printed.
    bool Detected();
    // The ERROR lines of the tool's task printed so far: paths the service could not scan.
    int64_t Unscanned();
    // How the tool's task ended (ScanEndState; finished when its end did not say) and the
    // objects it scanned, once it ended.
    int32_t EndState();
    int64_t ScannedAtEnd();
    // Of those, the paths the tool named that the service's scans leave out (its own
    // folders), in the order printed.
    std::vector<std::u16string> LeftOut();

    // Follows an update run: from the call on, the end of the next run that ends. Call it
    // before the update is asked for, so that no end is missed.
    void ExpectUpdateEnd();
    // Waits for that end or a broken connection, at most timeout; *result tells how the run
    // ended when it did.
    WaitResult WaitForUpdateEnd(std::chrono::milliseconds timeout, UpdateEndResult* result);

    // Most file results kept for tasks not yet named; beyond it the oldest are dropped.
    static constexpr size_t kMaxKept = 100000;

  private:
    struct FileResult {
        int64_t taskId = 0;
        enum Kind { Clean, Infected, Error, LeftOut } kind = Clean;
        std::u16string path;
        std::u16string threat;
        int64_t time = 0;
    };
    void Emit(const FileResult& result);  // the lock is held

    std::shared_ptr<Velnor::detail::ILogWriter> writer_;
    std::ostream& out_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool known_ = false;
    int64_t current_ = 0;
    bool done_ = false;
    bool broken_ = false;
    bool detected_ = false;
    int64_t unscanned_ = 0;
    struct Ending {
        int32_t state = ScanEndFinished;
        int64_t scanned = 0;
    };
    Ending ending_;  // the tool's task's, once it ended
    std::vector<std::u16string> leftOut_;
    std::vector<FileResult> kept_;
    std::map<int64_t, Ending> ended_;
    bool expectingUpdate_ = false;
    std::optional<UpdateEndResult> updateEnd_;  // the followed update run's, once it ended
};

// The sink advised on the Connector: an IDispatch that hands DISPIDs 1 to 6 to the handler.
class EventHandler final : public IDispatch {
  public:
    explicit EventHandler(std::shared_ptr<Velnor::IConnectorEventHandler> handler);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(uint32_t* count) override;
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override;
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, uint32_t, LCID, DISPID*) override;
    // DISPIDs 1-4 and 6 need one object argument (E_INVALIDARG without it); any other is
    // S_OK.
    HRESULT Invoke(DISPID member, REFIID iid, LCID locale, uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, uint32_t* argumentError) override;

    // Advises this sink on the connector's event point; false when it cannot.
    bool Advise(IConnector* connector);
    void Unadvise();

  private:
    ~EventHandler();

    std::atomic<ULONG> refs_{1};
    std::shared_ptr<Velnor::IConnectorEventHandler> handler_;
    platform::com::ComPtr<IConnectionPoint> point_;
    ULONG cookie_ = 0;
};

namespace ConnectorCli {

// "%Y-%m-%d %H:%M:%S" of the local time; empty for 0 or less.
std::u16string FormatLocalTime(int64_t seconds);

}  // namespace ConnectorCli
