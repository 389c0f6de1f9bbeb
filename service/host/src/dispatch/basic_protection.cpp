// The service's protection operations until the threat-protection part is linked in.
#include <memory>

#include "kestrin/io/file.h"
#include "kestrin/io/path.h"
#include "velnor/host/dispatcher.h"
#include "velnor/host/event_log.h"
#include "velnor/host/service_context.h"

namespace {

class BasicProtectionOperations final : public ProtectionOperations {
  public:
    explicit BasicProtectionOperations(ServiceContext& context) : context_(context) {}

    void RestoreQuarantineItems(const std::vector<std::u16string>& ids, bool, bool) override {
        if (!ids.empty()) NotAvailable("Quarantine restore");
    }
    bool RestoreQuarantineItem(const std::u16string&, const std::u16string&) override {
        NotAvailable("Quarantine restore");
        return false;
    }
    void DeleteQuarantineItem(const std::u16string& id) override {
        Kestrin::IO::File::Delete(
            Kestrin::IO::Path::Combine(context_.quarantineFolder, id + u".7z"));
        ServiceDatabase::WriteUnit unit(context_.database);
        ServiceDatabase::DeleteQuarantineEntry(id, unit.GetConnection());
    }
    void QuarantineFile(uint64_t, const Quarantine&, int32_t, bool) override {
        // The file stays where it is: without the archive code nothing may remove it.
        NotAvailable("Quarantine archive");
    }
    void RemoveFromScanCache(const std::u16string&) override {}
    std::vector<LogicalDriveInfo> EnumerateDrives(int32_t, bool) override { return {}; }
    bool GetCloudCheckFlag(uint64_t) override { return true; }
    void SaveVerdictCaches() override {}
    ServiceDigitalSignatureResponse GetDigitalSignature(const std::u16string&) override {
        return {};
    }
    int32_t GetDomainVerdict(const std::string&) override { return 0; }
    void SubmitAnalysis(const ServiceSendToAnalysisRequest&) override {
        NotAvailable("Analysis submission");
    }

  private:
    static void NotAvailable(const char* what) {
        WriteServiceEventLog(std::string(what) + " is not available in this build");
    }

    ServiceContext& context_;
};

// Until the scan worker is linked in, each task is announced and ended at once, with its
// log row written, so that clients see it finish and a later full scan is not refused.
class UnavailableScanWorker final : public ScanWorker {
  public:
    explicit UnavailableScanWorker(RequestDispatcher& dispatcher) : dispatcher_(dispatcher) {}
    ~UnavailableScanWorker() override { Stop(); }

    void Process(ScanTask& task) override {
        ServiceScanTaskBeginArgument begin;
        begin.TaskId = static_cast<int64_t>(task.TaskId);
        begin.Type = task.ScanType;
        begin.TaskName = task.TaskName;
        dispatcher_.BroadcastScanTaskBegin(begin);
        WriteServiceEventLog("Scanning is not available in this build; the task ends at once");
        ServiceScanTaskEndArgument end;
        end.TaskId = begin.TaskId;
        end.Type = task.ScanType;
        dispatcher_.EndScanTask(task, end);
    }

  private:
    RequestDispatcher& dispatcher_;
};

}  // namespace

std::unique_ptr<ProtectionOperations> MakeBasicProtectionOperations(ServiceContext& context) {
    return std::make_unique<BasicProtectionOperations>(context);
}

RequestDispatcher& AttachRequestDispatcher(ServiceContext& context) {
    // Both live as long as the process: connection threads reach them until it ends.
    auto* dispatcher = new RequestDispatcher(context, {});
    auto* worker = new UnavailableScanWorker(*dispatcher);
    worker->Start(16);
    dispatcher->SetScanWorker(worker);
    context.SetRequestHandler(
        [dispatcher](const Kestrin::PeerCredentials& peer, const SerializedObject& message) {
            return dispatcher->Dispatch(peer, message);
        });
    return *dispatcher;
}
