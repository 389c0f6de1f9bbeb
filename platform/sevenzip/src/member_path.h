// Where an archive member may be written: its name as components under the extraction
// folder, or a refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SevenZip {

// The components of name below the destination, as file-system bytes. Leading, doubled and
// trailing "/" and "." components are dropped (the suite's own archives store names led by
// "/"); a ".." component or a NUL refuses the whole name (nullopt). An empty list names the
// destination itself.
std::optional<std::vector<std::string>> SafeMemberPath(std::u16string_view name);

}  // namespace SevenZip
