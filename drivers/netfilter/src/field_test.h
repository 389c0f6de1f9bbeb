// The comparison an instruction makes between a field's value and its argument: the daemon
// runs it on each packet, and the kernel rules are derived from the same outcomes, so the
// two can never disagree on what a test means.
#pragma once

#include <cstdint>

namespace netfilter {

// test: 0 ==, 1 !=, 2 <, 3 <=, 4 >, 5 >= (a program with any other test is refused before
// it runs; anything past 5 reads as >=).
inline bool TestHolds(uint8_t test, uint32_t value, uint32_t arg) {
    switch (test) {
        case 0: return value == arg;
        case 1: return value != arg;
        case 2: return value < arg;
        case 3: return value <= arg;
        case 4: return value > arg;
        default: return value >= arg;
    }
}

}  // namespace netfilter
