#include "velnor/install/event_log.h"

#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Velnor::Install {

void WriteServiceEventLog(std::string_view text) {
    platform::eventlog::Write(kEventSource, platform::eventlog::Level::Information, text);
}

void WriteServiceEventLog(std::u16string_view text) {
    WriteServiceEventLog(platform::ToUtf8(text));
}

bool SetHiddenMode() {
    if (platform::registry::OpenKey(kSilenceKey) != 0) {
        WriteServiceEventLog("RegOpenKeyExW is failed for hidden mode.");
        return false;
    }
    return platform::registry::SetValue(kSilenceKey, "HiddenMode", "") == 0;
}

bool ClearHiddenMode() {
    if (platform::registry::OpenKey(kSilenceKey) != 0) {
        WriteServiceEventLog("RegOpenKeyExW is failed hidden mode.");
        return false;
    }
    if (platform::registry::DeleteValue(kSilenceKey, "HiddenMode") != 0) {
        WriteServiceEventLog("RegDeleteValueW is failed for hidden mode.");
        return false;
    }
    return true;
}

void ApplyHiddenMode(bool silentInstall) {
    if (platform::registry::CreateKey(kSilenceKey) != 0) return;
    if (silentInstall) {
        SetHiddenMode();
    } else {
        ClearHiddenMode();
    }
}

}  // namespace Velnor::Install
