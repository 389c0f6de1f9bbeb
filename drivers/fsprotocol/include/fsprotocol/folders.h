// Names compared as paths: on component boundaries, with exact case.
#pragma once

#include <string_view>

namespace fsfilter {

// True when `name` is `folder` or lies below it ("/" holds every name, an empty folder
// too).
bool UnderFolder(std::string_view name, std::string_view folder);

}  // namespace fsfilter
