// Where the suite's files live. Every absolute location hangs under one root prefix taken
// from the environment variable VELNOR_ROOT (default: empty, the real root), so tests and
// unprivileged runs point it at a temporary folder and several instances run side by side.
// Safe from any thread; the prefix is read on each call.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The prefix from VELNOR_ROOT without trailing "/", or "" for the real root.
std::string RootPrefix();

// The given absolute location ("/var/lib/...") under the root prefix.
std::string UnderRoot(std::string_view absolute);

// The extraction root the process named in locations::kScanTempVariable, when that is an
// absolute path; "" when it names none (unset, empty or relative).
std::string OwnScanTemp();

namespace locations {
inline constexpr std::string_view kDataFolder = "/var/lib/VELNOR/Granite";       // 0700
inline constexpr std::string_view kTempFolder = "/var/lib/VELNOR/Granite/Temp";  // 0700
inline constexpr std::string_view kInstallFolder = "/opt/VELNOR/Granite";
inline constexpr std::string_view kRunFolder = "/run/velnor";                    // 0755
inline constexpr std::string_view kRegistryFolder = "/etc/VELNOR/registry";
// The keys the suite writes as it runs (state, not settings: platform/registry.h).
inline constexpr std::string_view kStateRegistryFolder = "/var/lib/VELNOR/registry";  // 0755
// The values the service takes from its configuration file as it runs (platform/registry.h).
inline constexpr std::string_view kRunRegistryFolder = "/run/velnor/registry";  // 0700
inline constexpr std::string_view kComFolder = "/etc/VELNOR/com";

// The environment variable by which a process names its own root for the engine's archive
// extraction folders: an existing folder that only it writes (the scan driver's private
// folder). Taken as it is, not under the root prefix.
inline constexpr char kScanTempVariable[] = "VELNOR_SCAN_TEMP";
}  // namespace locations

}  // namespace platform
