// The administrator's configuration file, $VELNOR_ROOT/etc/VELNOR/velnor.conf: lines of
// "key = value", "#" starting a comment line. The service reads it at start, before its
// settings are loaded, and again on reload (SIGHUP: `systemctl reload VelnorService`, or
// the runner's SIGHUP). A key set in the file replaces the stored setting; a key left out
// (commented) and a key set to nothing have their default. Without a file the stored
// settings stand.
//
// | key           | stored as                                              | value                      |
// |---------------|--------------------------------------------------------|----------------------------|
// | updateServers | GlobalSettings "updateServers"                         | https addresses, ";" or "," between |
// | cloudServer   | GlobalSettings "cloudServer"                           | an https address           |
// | updateCaFile  | GlobalSettings "updateCaFile"                          | an absolute path           |
// | adminGroup    | GlobalSettings "adminGroup"                            | a group name               |
// | watchedMounts | the file filter's "WatchedMounts" (run-time registry) | absolute paths, blanks between ("\040" for a blank in one) |
// | spinAfterEvents | "SpinAfterEvents" of the service's key (run-time registry) | on or off                |
// | scanLogsPerUser | GlobalSettings "scanLogsPerUser"                     | a count, 1 to 1000000      |
// | blockLogRows  | GlobalSettings "blockLogRows"                          | a count, 1 to 10000000     |
//
// The daemons' values are written to the registry's run-time store under /run, never under
// /etc (platform/registry.h): the file is where they are kept, and the service writes them
// again at each start.
//
// The file says who administers the suite, so it is read only when it is a regular file
// owned by root (the service's user) that nobody else may write. A line that is not
// understood, or a value that does not check, is named in the log with its line number and
// the other lines still apply. A key whose value does not check has its default, as when
// its line is left out; a key named by a line that cannot be read as "key = value" (without
// "=", or spelt with other capitals) keeps its stored value. An admin group that does not exist
// is taken all the same (it may be made later), with a warning in the log.
//
// Safe from one thread at a time (start-up, then the reload's thread).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velnor::Database {
class SettingsStore;
}

namespace Velnor::Host {

namespace ConfigFile {

inline constexpr std::string_view kPath = "/etc/VELNOR/velnor.conf";

struct Setting {
    std::string key;
    std::string value;  // trimmed; for watchedMounts one mount a line, unescaped
    int line = 0;
};

struct Parsed {
    std::vector<Setting> settings;  // in file order; a later line of a key wins
    std::vector<std::string> problems;  // "line N: why"
    std::vector<std::string> kept;      // known keys of lines not read as "key = value"
};

// Parses the file's text, checking each key and value.
Parsed Parse(std::string_view text);

// Reads the file (a missing file is no error) and stores what it sets through the settings
// store, which tells the users of each setting that changed. Each problem and each setting
// that changed is one line on `log`. False when the file is there but was refused or could
// not be read.
bool Apply(Velnor::Database::SettingsStore& settings,
           const std::function<void(std::string_view)>& log);

}  // namespace ConfigFile

}  // namespace Velnor::Host
