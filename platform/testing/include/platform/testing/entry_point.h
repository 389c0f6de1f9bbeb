// Entry points of a test program that are not tests of its own: the half of a test that the
// test runs in a copy of its program (as another user, say), or a benchmark that a script
// runs. One is written as a test is, with gtest's fixtures and assertions:
//
//     ENTRY_POINT_F(OtherUser, IsRefused) { ... }      // or ENTRY_POINT(Suite, Name)
//
// but it is a test only in a process started to run entry points (EntryPointCommand, or
// VELNOR_ENTRY_POINTS set in its environment by a script). A plain run of the program, and
// the listing ctest takes its tests from, never see it: it cannot show as a test that was
// skipped, and nothing runs it without what its parent hands it.
#pragma once

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/spawn.h"

namespace testing_support {

// Set (to any value) in the environment of a process that runs entry points.
inline constexpr const char* kEntryPointsVariable = "VELNOR_ENTRY_POINTS";

namespace entry_points {

// "Suite.Name" of every entry point the program declares, in every process.
inline std::vector<std::string>& Declared() {
    static std::vector<std::string> names;
    return names;
}

// Declares the entry point, registering it with gtest only in a process that runs entry
// points. Called from static initialisation, before gtest's main reads the command line.
template <class Fixture, class Body>
bool Declare(const char* suite, const char* name, const char* file, int line) {
    Declared().push_back(std::string(suite) + "." + name);
    if (std::getenv(kEntryPointsVariable) != nullptr) {
        ::testing::RegisterTest(suite, name, nullptr, nullptr, file, line,
                                []() -> Fixture* { return new Body; });
    }
    return true;
}

}  // namespace entry_points

// The command that runs the entry points `filter` names (a gtest filter: "Suite.Name", or
// "Suite.*" for a whole suite) in a copy of this program; what that copy needs in its
// environment is added to `options`. A filter that names no entry point of the program
// fails the calling test: the copy would run nothing and end as if it had passed.
inline std::vector<std::string> EntryPointCommand(const std::string& filter,
                                                  SpawnOptions& options) {
    bool named = false;
    for (const std::string& name : entry_points::Declared())
        named = named || ::fnmatch(filter.c_str(), name.c_str(), 0) == 0;
    EXPECT_TRUE(named) << "no entry point of this program is named " << filter;
    options.environment[kEntryPointsVariable] = "1";
    return {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter};
}

}  // namespace testing_support

#define VELNOR_ENTRY_POINT_(Suite, Name, Fixture)                                              \
    class Suite##_##Name##_EntryPoint final : public Fixture {                                 \
        void TestBody() override;                                                              \
    };                                                                                         \
    [[maybe_unused]] const bool Suite##_##Name##_entry_point_declared =                        \
        ::testing_support::entry_points::Declare<Fixture, Suite##_##Name##_EntryPoint>(        \
            #Suite, #Name, __FILE__, __LINE__);                                                \
    void Suite##_##Name##_EntryPoint::TestBody()

// An entry point of suite `Suite` without a fixture, as TEST.
#define ENTRY_POINT(Suite, Name) VELNOR_ENTRY_POINT_(Suite, Name, ::testing::Test)
// An entry point on the fixture `Fixture` (also its suite's name), as TEST_F.
#define ENTRY_POINT_F(Fixture, Name) VELNOR_ENTRY_POINT_(Fixture, Name, Fixture)
