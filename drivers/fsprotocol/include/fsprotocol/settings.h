// Where the file filter daemon's settings live: the service writes them (the watched
// folders, from its own configuration), the daemon reads them as it starts
// (docs/file-filter.md, "Settings"). Values: "LocalScanTimeout" (4 bytes, little-endian
// milliseconds) and "WatchedMounts" (text, one watched folder a line).
#pragma once

#include <string_view>

namespace fsprotocol {

inline constexpr std::string_view kSettingsKey = "SYSTEM\\CurrentControlSet\\Services\\vfsflt";

}  // namespace fsprotocol
