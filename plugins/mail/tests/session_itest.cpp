// The mail checker's user unit in a user session: a user's service manager, started as a
// login starts it in mount and cgroup namespaces of the test's own, starts the checker on
// the user's Maildir and on the one MAILDIR names (tests/data/user_session.sh holds the
// steps and the checks).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

TEST(MailSession, TheUserUnitStartsTheCheckerOnTheUsersMaildir) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (namespaces, a delegated cgroup, another user)";
    char work[] = "/tmp/velnor-mail-session-XXXXXX";
    ASSERT_NE(::mkdtemp(work), nullptr);
    const std::string script =
        std::string(VELNOR_SOURCE_DIR) + "/plugins/mail/tests/data/user_session.sh";
    const std::string command = "/usr/bin/unshare -m --propagation private /bin/bash '" + script +
                                "' '" + VELNOR_SOURCE_DIR + "' '" + VELNOR_BIN_DIR + "' '" + work +
                                "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    const int status = ::pclose(pipe);
    // The tmpfs over the folder went with the namespace; the folder itself is left empty.
    EXPECT_EQ(::rmdir(work), 0) << work;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    std::cout << output;
}

}  // namespace
