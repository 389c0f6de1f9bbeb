// The rules by name of the connection's paths, which the scan client's close reader applies
// itself (docs/file-filter.md, "Target names"); the opens' names are the service's
// decision's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fsreader {

// Five connection paths: 0 protected folder, 1 data folder, 2 and 3 excluded folders, 4
// excluded file. Folders compare on path-component boundaries with exact case. A name the
// rules leave unscanned is only the opener's word for the file: it counts only where it
// reaches that very file in the reader's own namespace (platform::NameReachesFile).
struct TargetRules {
    std::vector<std::string> paths = std::vector<std::string>(5);
    // The service's own database files, never scanned.
    bool IsServiceDatabase(std::string_view name) const;
    // True when the name is scanned: not a database file, not under folders 0, 2 or 3 (an
    // empty one excludes every name) and not file 4. (A file whose name cannot be read is
    // a target: it is judged by its descriptor.)
    bool IsTarget(std::string_view name) const;
    // Whether the file named `name` (the kernel's name for a descriptor, nothing when it
    // gives none) goes unscanned: the rules leave the name unscanned, and `reaches(name)`
    // finds that it leads to that very file in the reader's namespace.
    template <class Reaches>
    bool Excludes(const std::optional<std::string>& name, Reaches&& reaches) const {
        return name && !IsTarget(*name) && reaches(*name);
    }
};

}  // namespace fsreader
