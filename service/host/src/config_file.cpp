#include "velnor/host/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "fsfilter/file_filter_daemon.h"
#include "platform/locations.h"
#include "platform/registry.h"
#include "platform/spin_policy.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/requests/admin_group.h"
#include "velnor/database/settings_store.h"

namespace Velnor::Host {

namespace ConfigFile {
namespace {

// The file is a page of settings, never more.
constexpr size_t kSizeLimit = 64 * 1024;

std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const size_t end = text.find_first_of(separators);
        std::string_view piece = Trim(text.substr(0, end));
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return pieces;
}

// The service speaks to its update and cloud servers over HTTPS alone (its web client takes
// no other scheme): an http:// address would be taken here and fail at every exchange. The
// scheme is read in any case and stored in lower case; a blank or a control character is
// in no address ("https://a b" names no host the client could reach).
std::optional<std::string> ServerAddress(std::string_view address) {
    constexpr std::string_view kScheme = "https://";
    if (address.size() <= kScheme.size()) return std::nullopt;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(address[i])) != kScheme[i]) return std::nullopt;
    }
    if (std::any_of(address.begin(), address.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; }))
        return std::nullopt;
    return std::string(kScheme) + std::string(address.substr(kScheme.size()));
}

// A group name as useradd takes one: letters, digits, "_", "-" and "." (not first), up to 32.
bool IsGroupName(std::string_view name) {
    if (name.empty() || name.size() > 32 || name[0] == '-' || name[0] == '.') return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    }
    return true;
}

// "\040" stands for a blank and "\\" for a backslash inside a path, as in fstab.
std::optional<std::string> Unescape(std::string_view text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            plain += text[i];
        } else if (text.substr(i, 4) == "\\040") {
            plain += ' ';
            i += 3;
        } else if (text.substr(i, 2) == "\\\\") {
            plain += '\\';
            i += 1;
        } else {
            return std::nullopt;
        }
    }
    return plain;
}

// A count within the bounds the catalogue gives the setting: decimal digits alone.
std::optional<std::string> CheckCount(Velnor::Database::SettingKey id, std::string_view value,
                                      std::string& why) {
    const Velnor::Database::SettingDeclaration& declared = Declaration(id);
    const bool digits = value.size() <= 10 && std::all_of(value.begin(), value.end(), [](char c) {
                            return std::isdigit(static_cast<unsigned char>(c));
                        });
    const int64_t number = digits ? std::stoll(std::string(value)) : -1;
    if (number < declared.low || number > declared.high) {
        why = "\"" + std::string(value) + "\" is not a whole number from " +
              std::to_string(declared.low) + " to " + std::to_string(declared.high);
        return std::nullopt;
    }
    return std::to_string(number);
}

// The value as stored, or why it is refused.
std::optional<std::string> Check(std::string_view key, std::string_view value, std::string& why) {
    if (value.empty()) return std::string();  // the default
    if (key == "scanLogsPerUser")
        return CheckCount(Velnor::Database::SettingKey::scanLogsPerUser, value, why);
    if (key == "blockLogRows")
        return CheckCount(Velnor::Database::SettingKey::blockLogRows, value, why);
    if (key == "updateServers") {
        // Each address as it is checked, in the value's own order and separators.
        std::string stored(value);
        for (std::string_view address : Split(value, ";,")) {
            const std::optional<std::string> checked = ServerAddress(address);
            if (!checked) {
                why = "\"" + std::string(address) + "\" is not an https address";
                return std::nullopt;
            }
            stored.replace(static_cast<size_t>(address.data() - value.data()), address.size(), *checked);
        }
        return stored;
    }
    if (key == "cloudServer") {
        const std::optional<std::string> checked =
            value.find_first_of(";,") == std::string_view::npos ? ServerAddress(value) : std::nullopt;
        if (!checked) why = "\"" + std::string(value) + "\" is not an https address";
        return checked;
    }
    if (key == "updateCaFile") {
        if (value[0] != '/') {
            why = "\"" + std::string(value) + "\" is not an absolute path";
            return std::nullopt;
        }
        return std::string(value);
    }
    if (key == "adminGroup") {
        if (!IsGroupName(value)) {
            why = "\"" + std::string(value) + "\" is not a group name";
            return std::nullopt;
        }
        return std::string(value);
    }
    if (key == "spinAfterEvents") {
        if (value != "on" && value != "off") {
            why = "\"" + std::string(value) + "\" is neither on nor off";
            return std::nullopt;
        }
        return std::string(value);
    }
    // watchedMounts
    std::string lines;
    for (std::string_view word : Split(value, " \t")) {
        std::optional<std::string> path = Unescape(word);
        if (!path || path->empty() || (*path)[0] != '/') {
            why = "\"" + std::string(word) + "\" is not an absolute path";
            return std::nullopt;
        }
        lines += *path + "\n";
    }
    return lines;
}

// The file's keys and the service setting each is stored as; none: a daemon's registry
// value (the file filter's mounts, the looks after events).
struct FileKey {
    std::string_view name;
    std::optional<Velnor::Database::SettingKey> setting;
};
constexpr FileKey kKeys[] = {
    {"updateServers", Velnor::Database::SettingKey::updateServers},
    {"cloudServer", Velnor::Database::SettingKey::cloudServer},
    {"updateCaFile", Velnor::Database::SettingKey::updateCaFile},
    {"adminGroup", Velnor::Database::SettingKey::adminGroup},
    {"watchedMounts", std::nullopt},
    {"spinAfterEvents", std::nullopt},
    {"scanLogsPerUser", Velnor::Database::SettingKey::scanLogsPerUser},
    {"blockLogRows", Velnor::Database::SettingKey::blockLogRows},
};

const FileKey* FindKey(std::string_view name) {
    for (const FileKey& key : kKeys) {
        if (key.name == name) return &key;
    }
    return nullptr;
}

// A daemon's setting: set to `bytes`, or deleted when they are empty; true when that
// changed what was stored. Such values live in the registry's run-time store, never under
// /etc (platform/registry.h): the file is where they are kept.
bool StoreValue(std::string_view key, std::string_view name, const std::string& bytes) {
    std::string stored;
    const bool present = platform::registry::GetValue(key, name, stored) == 0;
    if (bytes.empty()) return present && platform::registry::DeleteValue(key, name) == 0;
    if (present && stored == bytes) return false;
    return platform::registry::SetValue(key, name, bytes) == 0;
}

// The known key a line names although it cannot be read as "key = value" (no "=", or the
// key's case mistyped): such a line is refused, and its key keeps what it had, for what the
// line meant to set cannot be told.
const FileKey* KeyNamedBy(std::string_view line) {
    const std::string_view word = line.substr(0, line.find_first_of(" \t=:"));
    for (const FileKey& key : kKeys) {
        if (key.name.size() == word.size() &&
            std::equal(word.begin(), word.end(), key.name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return &key;
        }
    }
    return nullptr;
}

// Stores one setting; true when that changed what was stored.
bool Store(Velnor::Database::SettingsStore& settings, const Setting& setting) {
    if (const std::optional<Velnor::Database::SettingKey> id = FindKey(setting.key)->setting) {
        const std::u16string value = platform::FromUtf8(setting.value);
        if (settings.StoredText(*id) == value) return false;
        settings.SetText(*id, value);
        return true;
    }
    if (setting.key == "spinAfterEvents") {
        // No value: on, the default.
        const std::string bytes = setting.value.empty() ? "" : std::string(setting.value == "on" ? "\1\0\0\0" : "\0\0\0\0", 4);
        return StoreValue(platform::drivers::kSpinSettingsKey, platform::drivers::kSpinSettingValue, bytes);
    }
    // No value: every local file system.
    return StoreValue(fsprotocol::kSettingsKey, "WatchedMounts", setting.value);
}

}  // namespace

Parsed Parse(std::string_view text) {
    Parsed parsed;
    int number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            const FileKey* named = KeyNamedBy(line);
            parsed.problems.push_back(where + "not \"key = value\"" +
                                      (named ? "; " + std::string(named->name) + " keeps its value" : ""));
            if (named) parsed.kept.emplace_back(named->name);
            continue;
        }
        const std::string_view key = Trim(line.substr(0, equals));
        if (FindKey(key) == nullptr) {
            const FileKey* named = KeyNamedBy(key);
            parsed.problems.push_back(where + "unknown key \"" + std::string(key) + "\"" +
                                      (named ? " (keys are spelt as " + std::string(named->name) + "; it keeps its value)" : ""));
            if (named) parsed.kept.emplace_back(named->name);
            continue;
        }
        std::string why;
        std::optional<std::string> value = Check(key, Trim(line.substr(equals + 1)), why);
        // A value that does not check is not used: its key has its default, as when the
        // line is not there, rather than whatever was stored before (an older version may
        // have taken a value this one refuses, which would stay in force for ever).
        if (!value) {
            parsed.problems.push_back(where + std::string(key) + ": " + why);
            continue;
        }
        parsed.settings.push_back({std::string(key), std::move(*value), number});
    }
    return parsed;
}

bool Apply(Velnor::Database::SettingsStore& settings,
           const std::function<void(std::string_view)>& log) {
    const std::string path = platform::UnderRoot(kPath);
    auto say = [&](const std::string& line) {
        if (log) log(std::string(kPath) + ": " + line);
    };
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return true;
        say(std::string("not read: ") + std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        say("not read: not a regular file");
        return false;
    }
    if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        say("not read: it must belong to root and be writable by no one else");
        return false;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd.Get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || text.size() + static_cast<size_t>(got) > kSizeLimit) {
            say(got < 0 ? std::string("not read: ") + std::strerror(errno) : "not read: larger than 64 KiB");
            return false;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    Parsed parsed = Parse(text);
    for (const std::string& problem : parsed.problems) say(problem + "; ignored");
    // A key the file leaves out, or sets only by lines whose value is refused, has its
    // default, so commenting a line out again undoes it. A key named only by lines that
    // cannot be read as "key = value" keeps what it had: such a typo loses nothing.
    for (const FileKey& fileKey : kKeys) {
        const std::string_view key = fileKey.name;
        auto named = [&](std::string_view other) { return other == key; };
        if (std::none_of(parsed.settings.begin(), parsed.settings.end(),
                         [&](const Setting& setting) { return named(setting.key); }) &&
            std::none_of(parsed.kept.begin(), parsed.kept.end(), named)) {
            parsed.settings.push_back({std::string(key), std::string(), 0});
        }
    }
    for (const Setting& setting : parsed.settings) {
        // A group made later is taken then, so the name is kept; but the administrators
        // are told that for now only root administers the suite.
        if (setting.key == "adminGroup" && !setting.value.empty() &&
            !Velnor::Requests::GroupIdOf(setting.value)) {
            say("adminGroup: no group \"" + setting.value +
                "\" exists on this machine; until it does, only root administers the suite");
        }
        if (Store(settings, setting)) {
            std::string shown = setting.value;
            for (char& c : shown) c = c == '\n' ? ' ' : c;
            while (!shown.empty() && shown.back() == ' ') shown.pop_back();
            say(setting.key + (shown.empty() ? " set to its default" : " set to " + shown));
        }
    }
    return true;
}

}  // namespace ConfigFile

}  // namespace Velnor::Host
