// The packages made from this build (or, when VELNOR_PACKAGE_DIR names them, those the
// README's commands made), installed, upgraded and removed with dpkg and the uninstaller on
// an overlay of the root file system, in mount, network and process namespaces of the
// test's own (tests/data/package_roundtrip.sh holds the steps and the checks). The process
// namespace keeps the file filter to the test's namespace: it watches the mount namespace
// of every process it can see, and would otherwise watch every one of the machine. Those
// of the test's namespace are the machine's own all the same, so ctest runs it alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/testing/test_mounts.h"

namespace {

TEST(Package, InstallRestartReloadUpgradeAndRemoveLeaveNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, overlay mount, dpkg)";
    if (!testing_support::KernelHasFileSystem("overlay")) GTEST_SKIP() << "the kernel has no overlay file system";
    for (const char* tool : {"/usr/bin/cpack", "/usr/bin/dpkg", "/usr/bin/unshare", "/usr/bin/setpriv",
                             "/usr/bin/ss", "/usr/bin/readelf"}) {
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    char work[] = "/tmp/velnor-setup-package-XXXXXX";
    ASSERT_NE(::mkdtemp(work), nullptr);
    const std::string script = std::string(VELNOR_SOURCE_DIR) + "/setup/uninstaller/tests/data/package_roundtrip.sh";
    const std::string table = std::string(VELNOR_SOURCE_DIR) + "/Service.Installer/daemons.txt";
    const std::string detection = std::string(VELNOR_SOURCE_DIR) + "/engine/scanning/defaults/detection-test.txt";
    const std::string command = "SETUP_DAEMONS_TABLE='" + table + "' SETUP_DETECTION_FILE='" + detection +
                                "' /usr/bin/unshare -m -n -p --fork --mount-proc --propagation private /bin/bash '" + script + "' '" +
                                VELNOR_BIN_DIR + "/..' '" + VELNOR_BIN_DIR + "' '" + work + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    int status = ::pclose(pipe);
    // The tmpfs over the folder went with the namespace; the folder itself is left empty.
    EXPECT_EQ(::rmdir(work), 0) << work;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    std::cout << output;
}

}  // namespace
