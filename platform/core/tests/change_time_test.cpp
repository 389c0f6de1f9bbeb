// When a change time tells a file's content apart: only once a later change could not carry
// it, which takes seconds where the file system keeps whole seconds.
#include "platform/change_time.h"

#include <gtest/gtest.h>

namespace {

using platform::ChangeTimeSettled;

TEST(ChangeTime, SettlesAfterTheGrainOfItsFileSystem) {
    struct Case {
        const char* what;
        timespec changed;
        timespec now;
        bool settled;
    } cases[] = {
        {"fine times, a second on", {100, 123456789}, {101, 123456789}, true},
        {"fine times, a moment on", {100, 123456789}, {100, 124456789}, false},
        {"fine times, at the same moment", {100, 123456789}, {100, 123456789}, false},
        // Whole seconds: a change later in the same second, or the next, looks the same.
        {"whole seconds, most of a second on", {100, 0}, {100, 900000000}, false},
        {"whole seconds, a second on", {100, 0}, {101, 500000000}, false},
        {"whole seconds, three seconds on", {100, 0}, {103, 0}, true},
        {"a clock set back", {100, 5}, {99, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ChangeTimeSettled(c.changed, c.now), c.settled) << c.what;
}

}  // namespace
