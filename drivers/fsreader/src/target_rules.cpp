#include "target_rules.h"

#include <array>

#include "fsprotocol/folders.h"

namespace fsreader {
namespace {

constexpr std::array<std::string_view, 6> kDatabaseNames{
    "Velnor.db", "Velnor.db-journal", "Cache.db", "Cache.db-journal", "Blacklist.db",
    "Blacklist.db-journal"};

}  // namespace

bool TargetRules::IsServiceDatabase(std::string_view name) const {
    if (paths[1].empty() || !fsprotocol::UnderFolder(name, paths[1])) return false;
    std::string_view last = name.substr(name.rfind('/') + 1);
    for (std::string_view database : kDatabaseNames) {
        if (last == database) return true;
    }
    return false;
}

bool TargetRules::IsTarget(std::string_view name) const {
    if (name.empty() || IsServiceDatabase(name)) return false;
    for (size_t i : {0, 2, 3}) {
        if (fsprotocol::UnderFolder(name, paths[i])) return false;
    }
    return paths[4].empty() || name != paths[4];
}

}  // namespace fsreader
