#include "velnor/requests/protection_queries.h"

#include "kestrin/encoding.h"

namespace Velnor::Requests {

SerializedObject ProtectionQueries::GetLogicalDrives(const RequestCall&) {
    ServiceGetLogicalDrivesResponse drives;
    drives.Drives = protection_.EnumerateDrives(2, false);
    return ServiceResponse::MakeLogicalDrives(ServiceResponseKind::LogicalDrives, drives);
}

SerializedObject ProtectionQueries::GetLogicalDrivesAlt(const RequestCall& call) {
    return GetLogicalDrives(call);
}

SerializedObject ProtectionQueries::GetLogicalDrivesFiltered(const RequestCall&) {
    ServiceGetLogicalDrivesResponse drives;
    drives.Drives = protection_.EnumerateDrives(0, true);
    return ServiceResponse::MakeLogicalDrives(ServiceResponseKind::LogicalDrivesFiltered, drives);
}

SerializedObject ProtectionQueries::ScanEmailSender(const RequestCall&,
                                                    const ServiceScanEmailSenderRequest& arg) {
    // Without the engine (still loading, or failed) there is no verdict to give: the empty
    // reply says so, where a 0 would pass the sender as judged. The check writes its own
    // timing line (the mail timing log).
    if (!switches_.Mail() || arg.SenderAddress.empty() || !engine_.SignatureDatabaseLoaded()) {
        return {};
    }
    ServiceScanEmailSenderResponse verdict;
    verdict.Verdict =
        protection_.GetDomainVerdict(Kestrin::Encoding::StringToAnsi(arg.SenderAddress));
    return ServiceResponse::MakeScanEmailSender(verdict);
}

}  // namespace Velnor::Requests
