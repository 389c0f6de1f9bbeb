// Positional reads that either fill the whole range or fail: the one way database and
// patch files are read, safe from several threads over one descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Umbrane::detail {

bool ReadFully(int fd, uint64_t offset, uint8_t* dest, size_t count);

}  // namespace Umbrane::detail
