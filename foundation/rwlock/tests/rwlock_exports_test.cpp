#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

// The library is linked by several programs: its dynamic symbol table must hold the four
// lock classes' constructors, destructors and Start/End operations, and nothing else.
TEST(RWLockExportsTest, OnlyTheLockOperationsAreExported) {
    const std::string command =
        std::string("nm -DC --defined-only '") + VELNOR_RWLOCK_LIBRARY + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    const std::regex allowed(
        R"(^[0-9a-f]+ T ((RWLock|RWLockIPC|RWLockReentrant|RWLockIPCReentrant)::)"
        R"((~?\2|StartRead|StartWrite|EndRead|EndWrite)\(.*\))$)");
    std::set<std::string> names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::smatch match;
        EXPECT_TRUE(std::regex_match(text, match, allowed)) << "unexpected export: " << text;
        if (!match.empty()) names.insert(text.substr(text.find(' ', text.find(' ') + 1) + 1));
    }
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(names.size(), 24u);  // six operations of four classes
    EXPECT_THAT(names, testing::Contains("RWLockIPC::RWLockIPC(long*, char16_t const*)"));
}
