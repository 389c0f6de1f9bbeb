#include "components/settings_component.h"

#include "kestrin/encoding.h"
#include "kestrin/format.h"
#include "kestrin/string_util.h"

void ServiceOptions::SetFileTypes(const std::u16string& text) {
    fileTypesText = Kestrin::StringUtil::ToUpper(text);
    fileTypesToBeScanned = Kestrin::StringUtil::Split(fileTypesText, u'|');
}

SettingsComponent::SettingsComponent(ServiceDatabase& database, ProtectionSwitches& switches,
                                     ProtectionOperations& protection, HostLog log,
                                     Status status)
    : database_(database),
      switches_(switches),
      protection_(protection),
      log_(std::move(log)),
      status_(std::move(status)),
      options_(std::make_shared<const ServiceOptions>()) {}

std::shared_ptr<const ServiceOptions> SettingsComponent::Options() const {
    std::lock_guard hold(lock_);
    return options_;
}

void SettingsComponent::Update(const std::function<void(ServiceOptions&)>& change) {
    std::lock_guard hold(lock_);
    auto copy = std::make_shared<ServiceOptions>(*options_);
    change(*copy);
    options_ = std::move(copy);
}

// ---- Options -------------------------------------------------------------------------------

SerializedObject SettingsComponent::SetAutoUpdateFeatures(const RequestCall&,
                                                          const ServiceAutoUpdateFeatures& arg) {
    database_.SetAutoUpdate(arg.IsAutoUpdateEnable, arg.UpdatePeriod);
    Update([&](ServiceOptions& o) {
        o.autoUpdateEnabled = arg.IsAutoUpdateEnable;
        o.updatePeriod = arg.UpdatePeriod;
    });
    return {};
}

SerializedObject SettingsComponent::GetAutoUpdateFeatures(const RequestCall&) {
    auto options = Options();
    ServiceAutoUpdateFeatures features;
    features.IsAutoUpdateEnable = options->autoUpdateEnabled;
    features.UpdatePeriod = options->updatePeriod;
    return ServiceResponse::MakeAutoUpdateFeatures(features);
}

SerializedObject SettingsComponent::SetMaxFileSizeToBeScanned(
    const RequestCall&, const ServiceMaxFileSizeToBeScanned& arg) {
    database_.SetMaxFileSizeToBeScanned(arg.MaxFileSizeToBeScanned);
    Update([&](ServiceOptions& o) { o.maxFileSizeToBeScanned = arg.MaxFileSizeToBeScanned; });
    return {};
}

SerializedObject SettingsComponent::GetMaxFileSizeToBeScanned(const RequestCall&) {
    ServiceMaxFileSizeToBeScanned size;
    size.MaxFileSizeToBeScanned = Options()->maxFileSizeToBeScanned;
    return ServiceResponse::MakeMaxFileSize(size);
}

SerializedObject SettingsComponent::SetFileTypesToBeScanned(
    const RequestCall&, const ServiceFileTypesToBeScanned& arg) {
    database_.SetFileTypesToBeScanned(arg.FileTypesToBeScanned);
    Update([&](ServiceOptions& o) { o.SetFileTypes(arg.FileTypesToBeScanned); });
    return {};
}

SerializedObject SettingsComponent::GetFileTypesToBeScanned(const RequestCall&) {
    ServiceFileTypesToBeScanned types;
    types.FileTypesToBeScanned = Options()->fileTypesText;
    return ServiceResponse::MakeFileTypes(types);
}

SerializedObject SettingsComponent::SetRememberChoiceScanAllRemovableDrives(
    const RequestCall&, const ServiceRememberChoiseScanAllRemovableDrives& arg) {
    database_.SetScanAllRemovableDrivesEnabled(arg.IsEnabled);
    Update([&](ServiceOptions& o) { o.settings.removableMediaScanType = arg.IsEnabled ? 2 : 4; });
    return {};
}

SerializedObject SettingsComponent::GetRememberChoiceScanAllRemovableDrives(const RequestCall&) {
    ServiceRememberChoiseScanAllRemovableDrives choice;
    choice.IsEnabled = Options()->settings.removableMediaScanType == 2;
    return ServiceResponse::MakeRememberChoice(choice);
}

SerializedObject SettingsComponent::SetRealTimeScanActiveAtStart(
    const RequestCall&, const ServiceRealTimeScanActiveAtStart& arg) {
    database_.SetRealTimeScanActiveAtStart(arg.IsEnabled);
    Update([&](ServiceOptions& o) { o.realTimeScanActiveAtStart = arg.IsEnabled; });
    return {};
}

SerializedObject SettingsComponent::GetRealTimeScanActiveAtStart(const RequestCall&) {
    ServiceRealTimeScanActiveAtStart active;
    active.IsEnabled = database_.GetRealTimeScanActiveAtStart();
    return ServiceResponse::MakeRealTimeScanActiveAtStart(active);
}

SerializedObject SettingsComponent::SetArchiveScan(const RequestCall&,
                                                   const ServiceArchiveScanRequestResponse& arg) {
    database_.SetArchiveScanEnabled(arg.IsEnabled);
    return {};
}

SerializedObject SettingsComponent::GetArchiveScan(const RequestCall&) {
    ServiceArchiveScanRequestResponse archive;
    archive.IsEnabled = database_.GetArchiveScanEnabled();
    return ServiceResponse::MakeArchiveScan(archive);
}

SerializedObject SettingsComponent::SetSuspiciousScan(
    const RequestCall&, const ServiceSuspiciousScanRequestResponse& arg) {
    database_.SetSuspiciousScanEnabled(arg.IsEnabled);
    Update([&](ServiceOptions& o) { o.suspiciousScanEnabled = arg.IsEnabled; });
    return {};
}

SerializedObject SettingsComponent::GetSuspiciousScan(const RequestCall&) {
    ServiceSuspiciousScanRequestResponse suspicious;
    suspicious.IsEnabled = database_.GetSuspiciousScanEnabled();
    return ServiceResponse::MakeSuspiciousScan(suspicious);
}

SerializedObject SettingsComponent::SetSuggestedAction(
    const RequestCall&, const ServiceSuggestedActionRequestResponse& arg) {
    database_.SetSuggestedAction(arg.SuggestedAction);
    Update([&](ServiceOptions& o) { o.suggestedAction = arg.SuggestedAction; });
    return {};
}

SerializedObject SettingsComponent::GetSuggestedAction(const RequestCall&) {
    ServiceSuggestedActionRequestResponse action;
    action.SuggestedAction = database_.GetSuggestedAction();
    return ServiceResponse::MakeSuggestedAction(action);
}

SerializedObject SettingsComponent::SaveScanSettings(const RequestCall&) {
    Update([](ServiceOptions& o) {
        o.realTimeScanActiveAtStart = true;
        o.autoUpdateEnabled = true;
        o.updatePeriod = 1;
        o.fileTypesToBeScanned.clear();
        o.maxFileSizeToBeScanned = 0;
    });
    switches_.ApplyDefaultScanSettings();
    database_.SaveScanSettings(1, 0, true, true, u"");
    database_.SetGlobalSetting(u"removableMediaScanType", Kestrin::FormatInt(4));
    return {};
}

// ---- Passwords and status ------------------------------------------------------------------

SerializedObject SettingsComponent::SetSettingsPassword(const RequestCall&,
                                                        const ServiceUserPassword& arg) {
    database_.AddAccountPassword(arg.Password);
    // The password stays in the service: the acknowledgement carries no text.
    return ServiceResponse::MakeUserPassword(ServiceUserPassword{});
}

SerializedObject SettingsComponent::VerifySettingsPassword(const RequestCall& call,
                                                           const ServiceUserPassword& arg) {
    ServiceVerifySettingsPasswordResponse answer;
    answer.IsValid = guesses_.Check(call.peer.Uid,
                                    [&] { return status_.verifyPassword(arg.Password); });
    return ServiceResponse::Make<ServiceResponseKind::VerifySettingsPassword>(answer);
}

SerializedObject SettingsComponent::GetSystemInfo(const RequestCall&) {
    return ServiceResponse::MakeSystemInfo(status_.systemInfo());
}

SerializedObject SettingsComponent::GetLogicalDrives(const RequestCall&) {
    ServiceGetLogicalDrivesResponse drives;
    drives.Drives = protection_.EnumerateDrives(2, false);
    return ServiceResponse::MakeLogicalDrives(ServiceResponseKind::LogicalDrives, drives);
}

SerializedObject SettingsComponent::GetLogicalDrivesAlt(const RequestCall& call) {
    return GetLogicalDrives(call);
}

SerializedObject SettingsComponent::GetLogicalDrivesFiltered(const RequestCall&) {
    ServiceGetLogicalDrivesResponse drives;
    drives.Drives = protection_.EnumerateDrives(0, true);
    return ServiceResponse::MakeLogicalDrives(ServiceResponseKind::LogicalDrivesFiltered, drives);
}

SerializedObject SettingsComponent::GetDigitalSignature(const RequestCall&,
                                                        const ServiceDigitalSignatureRequest& arg) {
    return ServiceResponse::MakeDigitalSignature(protection_.GetDigitalSignature(arg.Path));
}

SerializedObject SettingsComponent::ScanEmailSender(const RequestCall&,
                                                    const ServiceScanEmailSenderRequest& arg) {
    // Without the engine (still loading, or failed) there is no verdict to give: the empty
    // reply says so, where a 0 would pass the sender as judged. The check writes its own
    // timing line (the mail timing log).
    if (!switches_.Mail() || arg.SenderAddress.empty() || !EngineAvailable()) return {};
    ServiceScanEmailSenderResponse verdict;
    verdict.Verdict =
        protection_.GetDomainVerdict(Kestrin::Encoding::StringToAnsi(arg.SenderAddress));
    return ServiceResponse::MakeScanEmailSender(verdict);
}
