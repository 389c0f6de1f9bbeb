// The service's event log and its hidden-mode flag.
//
// WriteServiceEventLog writes one information line under the source "VelnorEvent"; every
// start-up and driver step reports through it (syslog, and standard output when run from a
// console: platform/event_log.h). The hidden-mode flag is the registry value "HiddenMode"
// of HKLM "Software\VELNOR\Granite\Silence" (platform/registry.h): present after a silent
// installation, absent otherwise; the product's other programs read it.
//
// All of these are safe from any thread and never throw.
#pragma once

#include <string>
#include <string_view>

#include "velnor/seams/service_site.h"

namespace Velnor::Install {

inline constexpr std::string_view kEventSource = Velnor::Seams::kServiceEventSource;
inline constexpr std::string_view kServiceName = "VelnorService";
inline constexpr std::string_view kSilenceKey = "Software\\VELNOR\\Granite\\Silence";

void WriteServiceEventLog(std::u16string_view text);
void WriteServiceEventLog(std::string_view text);

// Sets "HiddenMode" (empty); false when the key cannot be opened (logged) or written.
bool SetHiddenMode();
// Deletes "HiddenMode"; false (logged) when the key cannot be opened or the value is
// missing.
bool ClearHiddenMode();
// The start-up step: creates the key when missing, then sets or clears the value.
void ApplyHiddenMode(bool silentInstall);

}  // namespace Velnor::Install
