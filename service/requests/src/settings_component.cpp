#include "velnor/requests/settings_component.h"

#include <exception>

#include "kestrin/string_util.h"
#include "velnor/database/settings_password.h"

namespace Velnor::Requests {

void ServiceOptions::SetFileTypes(const std::u16string& text) {
    fileTypesText = Kestrin::StringUtil::ToUpper(text);
    fileTypesToBeScanned = Kestrin::StringUtil::Split(fileTypesText, u'|');
}

SettingsComponent::SettingsComponent(Velnor::Database::ServiceDatabase& database,
                                     Velnor::Database::SettingsStore& store,
                                     ProtectionSwitches& switches,
                                     Velnor::Engine::EngineHost& engine, HostLog log)
    : database_(database),
      store_(store),
      switches_(switches),
      engine_(engine),
      log_(std::move(log)),
      options_(std::make_shared<const ServiceOptions>()) {}

void SettingsComponent::Load() {
    ServiceSystemInfoRequest info = database_.LoadSystemInfo();
    if (info.IncompleteOptions) info = database_.LoadScanOptions();
    const int32_t removableMediaScanType = store_.Current()->removableMediaScanType;
    const bool suspicious = database_.GetSuspiciousScanEnabled();
    const bool archives = database_.GetArchiveScanEnabled();
    const int32_t suggestedAction = database_.GetSuggestedAction();
    Update([&](ServiceOptions& o) {
        o.autoUpdateEnabled = info.IsAutoUpdateEnable;
        o.updatePeriod = info.UpdatePeriod;
        o.maxFileSizeToBeScanned = info.MaxFileSizeToBeScanned;
        o.SetFileTypes(info.FileTypesToBeScanned);
        o.removableMediaScanType =
            info.IsScanAllRemovableDrivesEnabled ? 2 : removableMediaScanType;
        o.suspiciousScanEnabled = suspicious;
        o.archiveScanEnabled = archives;
        o.suggestedAction = suggestedAction;
    });
    const Velnor::Database::SecretDeclaration& password =
        Declaration(Velnor::Database::SecretKey::settingsPassword);
    std::u16string digest = Velnor::Database::SettingsPassword::LoadDigest(
        database_, std::u16string(password.key), password.builtIn);
    std::lock_guard hold(passwordLock_);
    passwordDigest_ = std::move(digest);
}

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
    Update([&](ServiceOptions& o) { o.removableMediaScanType = arg.IsEnabled ? 2 : 4; });
    return {};
}

SerializedObject SettingsComponent::GetRememberChoiceScanAllRemovableDrives(const RequestCall&) {
    ServiceRememberChoiseScanAllRemovableDrives choice;
    choice.IsEnabled = Options()->removableMediaScanType == 2;
    return ServiceResponse::MakeRememberChoice(choice);
}

SerializedObject SettingsComponent::SetRealTimeScanActiveAtStart(
    const RequestCall&, const ServiceRealTimeScanActiveAtStart& arg) {
    database_.SetRealTimeScanActiveAtStart(arg.IsEnabled);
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
    Update([&](ServiceOptions& o) { o.archiveScanEnabled = arg.IsEnabled; });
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
        o.autoUpdateEnabled = true;
        o.updatePeriod = 1;
        o.fileTypesToBeScanned.clear();
        o.maxFileSizeToBeScanned = 0;
    });
    switches_.ApplyDefaultScanSettings();
    database_.SaveScanSettings(1, 0, true, true, u"");
    store_.SetInteger(Velnor::Database::SettingKey::removableMediaScanType, 4);
    return {};
}

// ---- The settings password and the uninstall marker word -----------------------------------

void SettingsComponent::SetSettingsPassword(const std::u16string& password) {
    std::u16string text = password;
    Kestrin::StringUtil::TrimTrailingNulls(text);
    std::u16string digest = store_.StoreSecret(Velnor::Database::SecretKey::settingsPassword, text);
    std::lock_guard hold(passwordLock_);
    passwordDigest_ = std::move(digest);
}

bool SettingsComponent::IsSettingsPassword(const std::u16string& typed) const {
    std::u16string digest;
    {
        std::lock_guard hold(passwordLock_);
        digest = passwordDigest_;
    }
    if (digest.empty())
        return typed == Declaration(Velnor::Database::SecretKey::settingsPassword).builtIn;
    return Velnor::Database::SettingsPassword::Verify(typed, digest);
}

SerializedObject SettingsComponent::SetSettingsPassword(const RequestCall&,
                                                        const ServiceUserPassword& arg) {
    SetSettingsPassword(arg.Password);
    // The password stays in the service: the acknowledgement carries no text.
    return ServiceResponse::MakeUserPassword(ServiceUserPassword{});
}

SerializedObject SettingsComponent::VerifySettingsPassword(const RequestCall& call,
                                                           const ServiceUserPassword& arg) {
    ServiceVerifySettingsPasswordResponse answer;
    answer.IsValid =
        guesses_.Check(call.peer.Uid, [&] { return IsSettingsPassword(arg.Password); });
    return ServiceResponse::Make<ServiceResponseKind::VerifySettingsPassword>(answer);
}

}  // namespace Velnor::Requests
