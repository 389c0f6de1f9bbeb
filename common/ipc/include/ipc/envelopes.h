// The three envelopes: a request from a client, the one response to it, and an event that
// the service pushes to every client. On the wire each is its int32 kind followed by its
// argument's fields, if the kind carries one; the reader knows the argument class from the
// kind alone (ipc/kinds.h), and ignores bytes left after it.
//
// The service never keeps a response or event around: the builders below make the
// envelope, serialise it once and hand back only the shared bytes, which the dispatcher
// returns as the reply or the pipe server broadcasts. A builder copies the record it is
// given; changing the record afterwards changes nothing sent.
#pragma once

#include <memory>
#include <utility>

#include "ipc/kinds.h"
#include "ipc/wire.h"

namespace wire {

// What the three envelopes share: a kind, an optional shared argument, the wire form
// "int32 kind, then the argument's fields", and the builders. Self::NewArgument(kind) makes
// the default argument that kind carries (nullptr for none).
template <class Self, class KindT, class ArgumentBase, template <KindT> class ArgumentOf>
class Envelope : public ISerializable {
  public:
    Envelope() = default;
    explicit Envelope(KindT kind, std::shared_ptr<ArgumentBase> argument = nullptr)
        : Kind(kind), Argument(std::move(argument)) {}

    void Serialize(BinaryWriter& writer) const override {
        writer.WriteInt32(static_cast<int32_t>(Kind));
        if (Argument) Argument->Serialize(writer);
    }
    // The kind first, then the argument class the kind names, read from the bytes right
    // after it; bytes left over are ignored. MessageFormatError on a malformed message.
    void Deserialize(BinaryReader& reader) override {
        Argument.reset();
        Kind = static_cast<KindT>(reader.ReadInt32());
        std::shared_ptr<ArgumentBase> argument = Self::NewArgument(Kind);
        if (!argument) return;
        Argument = argument;
        argument->Deserialize(reader);
    }

    // The argument as its class, or nullptr when the kind carries another or none.
    template <class T>
    std::shared_ptr<T> ArgumentAs() const {
        return std::dynamic_pointer_cast<T>(Argument);
    }

    // Serialises an envelope of kind K with a copy of arg; a compile error when arg is not
    // the class K carries.
    template <KindT K>
    static SerializedObject Make(const typename ArgumentOf<K>::type& arg) {
        return MakeWith(K, arg);
    }
    // The 4 bytes of the kind alone.
    static SerializedObject MakeSimple(KindT kind) { return SerializeMessage(Self(kind)); }

    KindT Kind{0};
    std::shared_ptr<ArgumentBase> Argument;

  protected:
    template <class Arg>
    static SerializedObject MakeWith(KindT kind, const Arg& arg) {
        return SerializeMessage(Self(kind, std::make_shared<Arg>(arg)));
    }
};

}  // namespace wire

class ServiceRequest final : public wire::Envelope<ServiceRequest, ServiceRequestKind,
                                                   IServiceCommandArgument, RequestArgument> {
  public:
    using Envelope::Envelope;
    // Parses one received message; MessageFormatError when it is malformed (too short for
    // its kind or argument). Such a message is no request: the service answers it with the
    // empty reply.
    explicit ServiceRequest(const SerializedObject& message);

    static std::shared_ptr<IServiceCommandArgument> NewArgument(ServiceRequestKind kind);
};

class ServiceResponse final : public wire::Envelope<ServiceResponse, ServiceResponseKind,
                                                    IServiceCommandArgument, ResponseArgument> {
  public:
    using Envelope::Envelope;
    static std::shared_ptr<IServiceCommandArgument> NewArgument(ServiceResponseKind kind);

    // Kind 12 or 20.
    static SerializedObject MakeLogicalDrives(ServiceResponseKind kind,
                                              const ServiceGetLogicalDrivesResponse& drives);
    static SerializedObject MakeSystemInfo(const ServiceSystemInfoResponse& r) {
        return Make<ServiceResponseKind::SystemInfo>(r);
    }
    static SerializedObject MakeUserPassword(const ServiceUserPassword& r) {
        return Make<ServiceResponseKind::UserPassword>(r);
    }
    static SerializedObject MakeShredderFiles(const ServiceGetShredderFilesResponse& r) {
        return Make<ServiceResponseKind::ShredderFiles>(r);
    }
    static SerializedObject MakeAutoUpdateFeatures(const ServiceAutoUpdateFeatures& r) {
        return Make<ServiceResponseKind::AutoUpdateFeatures>(r);
    }
    static SerializedObject MakeMaxFileSize(const ServiceMaxFileSizeToBeScanned& r) {
        return Make<ServiceResponseKind::MaxFileSizeToBeScanned>(r);
    }
    static SerializedObject MakeFileTypes(const ServiceFileTypesToBeScanned& r) {
        return Make<ServiceResponseKind::FileTypesToBeScanned>(r);
    }
    static SerializedObject MakeRememberChoice(
        const ServiceRememberChoiseScanAllRemovableDrives& r) {
        return Make<ServiceResponseKind::RememberChoiceScanAllRemovableDrives>(r);
    }
    static SerializedObject MakeRealTimeScanActiveAtStart(
        const ServiceRealTimeScanActiveAtStart& r) {
        return Make<ServiceResponseKind::RealTimeScanActiveAtStart>(r);
    }
    static SerializedObject MakeDigitalSignature(const ServiceDigitalSignatureResponse& r) {
        return Make<ServiceResponseKind::DigitalSignature>(r);
    }
    static SerializedObject MakeLastScanValues(const ServiceGetLastScanValuesResponse& r) {
        return Make<ServiceResponseKind::LastScanValues>(r);
    }
    static SerializedObject MakeArchiveScan(const ServiceArchiveScanRequestResponse& r) {
        return Make<ServiceResponseKind::ArchiveScan>(r);
    }
    static SerializedObject MakeSuspiciousScan(const ServiceSuspiciousScanRequestResponse& r) {
        return Make<ServiceResponseKind::SuspiciousScan>(r);
    }
    static SerializedObject MakeSuggestedAction(const ServiceSuggestedActionRequestResponse& r) {
        return Make<ServiceResponseKind::SuggestedAction>(r);
    }
    static SerializedObject MakeScanEmailSender(const ServiceScanEmailSenderResponse& r) {
        return Make<ServiceResponseKind::ScanEmailSender>(r);
    }
};

class ServiceEvent final
    : public wire::Envelope<ServiceEvent, ServiceEventKind, IServiceEventArgument, EventArgument> {
  public:
    using Envelope::Envelope;
    static std::shared_ptr<IServiceEventArgument> NewArgument(ServiceEventKind kind);

    // Event kind 1 as the service writes it (the same wire form as the class clients read).
    static SerializedObject MakeTaskBegin(const ServiceScanTaskBeginArgument& r) {
        return MakeWith(ServiceEventKind::TaskBegin, r);
    }
    static SerializedObject MakeFileEnd(const ServiceFileEndEventArgument& r) {
        return Make<ServiceEventKind::FileEnd>(r);
    }
    static SerializedObject MakeUpdateProgress(const ServiceUpdateProgressArgument& r) {
        return Make<ServiceEventKind::UpdateProgress>(r);
    }
    static SerializedObject MakeSendAnalysisStatus(const ServiceSendAnalysisStatusResponse& r) {
        return Make<ServiceEventKind::AnalysisStatus>(r);
    }
    static SerializedObject MakeAnalysis(const ServiceAnalysisEventArguments& r) {
        return Make<ServiceEventKind::AnalysisPage>(r);
    }
    static SerializedObject MakeShredderResponse(const ServiceShredderResponse& r) {
        return Make<ServiceEventKind::ShredderResult>(r);
    }
    static SerializedObject MakeScanTaskPause(const ServiceScanTaskPauseEventArguments& r) {
        return Make<ServiceEventKind::ScanTaskPaused>(r);
    }
    static SerializedObject MakeShredderDisks(const std::vector<ShredderDiskEntry>& disks) {
        return Make<ServiceEventKind::DiskWipeResult>(ServiceShredderDisksResponse(disks));
    }
    static SerializedObject MakeScanLogDetails(const ServiceScanLogDetailsEventArgument& r) {
        return Make<ServiceEventKind::ScanLogDetailsPage>(r);
    }
    static SerializedObject MakeWhiteList(const ServiceGetWhiteListEventArgument& r) {
        return Make<ServiceEventKind::WhiteListPage>(r);
    }
    static SerializedObject MakeStopScan(const ServiceStopScanResponse& r) {
        return Make<ServiceEventKind::ScanStopped>(r);
    }
};
