// The log line of a detection and of what was done about it, one line each, the threat and
// the path always in it, so that an administrator finds every detection in the journal.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace Velnor::Reports {

// A file name may hold anything but "/" and NUL: control characters are written as \xHH, so
// no name can end a log line early or forge one.
inline std::string LogSafe(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            safe += escaped;
        } else {
            safe += static_cast<char>(c);
        }
    }
    return safe;
}

// "Threat <name> in <path>: <outcome>".
inline std::string DetectionLine(const std::u16string& threat, const std::u16string& path,
                                 std::string_view outcome) {
    return "Threat " + LogSafe(platform::ToUtf8(threat.empty() ? u"Undefined" : threat)) + " in " +
           LogSafe(platform::ToUtf8(path)) + ": " + std::string(outcome);
}

// Who hears of a detection besides root and the administrators: the file's owner (the tray
// of an ordinary user among them), looked up before the file is acted on; root when the
// file is gone already.
inline uid_t DetectedFileOwner(const std::u16string& path) {
    struct stat st {};
    return ::lstat(platform::ToUtf8(path).c_str(), &st) == 0 ? st.st_uid : 0;
}

}  // namespace Velnor::Reports
