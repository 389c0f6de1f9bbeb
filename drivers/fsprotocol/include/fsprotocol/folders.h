// Names compared as paths: on component boundaries, with exact case.
#pragma once

#include <string_view>

namespace fsprotocol {

// True when `name` is `folder` or lies below it ("/" holds every name, an empty folder
// too).
bool UnderFolder(std::string_view name, std::string_view folder);

}  // namespace fsprotocol
