// The first look at a file the groups bring, the same for the scan client's two readers:
// what an open goes on with without a verdict, whatever else is known (open_reader.h), and
// which closes are worth a close scan at all (close_reader.h).
#pragma once

#include <cstdint>
#include <optional>

#include "file_facts.h"

namespace fsreader {

enum class FirstLook {
    Allow,      // not a regular file, or empty (mostly opened to be written: no mark either)
    MarkClean,  // too large to scan (0xB00000 bytes and more): marked clean, whatever its name
    Judge,      // the rest of the rules decide
};

inline FirstLook LookAt(const std::optional<FileFacts>& facts) {
    if (!facts || !facts->regular || facts->stamp.size == 0) return FirstLook::Allow;
    return (facts->stamp.size & ~uint64_t(0xFFFFF)) > 0xA00000 ? FirstLook::MarkClean : FirstLook::Judge;
}

}  // namespace fsreader
