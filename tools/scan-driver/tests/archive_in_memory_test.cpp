// Archives are extracted in memory, whoever runs the driver: an unprivileged user who may
// write no folder at all finds the test file in a zip, and a run writes no file anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scan_setup.h"

namespace Velnor::ScanDriver {
namespace {

namespace fs = std::filesystem;
using Testing::EicarTestFile;
using Testing::RunCommand;
using Testing::ScanFolder;

constexpr const char* kUnprivileged = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        names.push_back(entry.path().string());
    }
    return names;
}

TEST(ArchiveInMemory, AUserWhoMayWriteNoFolderFindsTheTestFileInAnArchive) {
    int status = -1;
    RunCommand(std::string(kUnprivileged) + "true", &status);
    if (::geteuid() != 0 || status != 0)
        GTEST_SKIP() << "needs root and setpriv to run as uid 65534";
    ScanFolder folder;
    folder.MakeSets("");
    folder.Put("eicar.com", EicarTestFile());
    const std::string pack =
        "cd " + folder.Path().string() + " && 7z a -tzip standard68.zip eicar.com >/dev/null";
    ASSERT_EQ(std::system(pack.c_str()), 0);
    // Every user may read the fixture and write the scratch folder (as /tmp is); the data
    // folder is root's alone.
    const fs::path scratch = folder.Path() / "tmp";
    const fs::path data = folder.Path() / "root";
    fs::create_directories(scratch);
    fs::create_directories(data);
    ASSERT_EQ(std::system(("chmod -R a+rX " + folder.Path().string()).c_str()), 0);
    ASSERT_EQ(::chmod(scratch.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);

    for (const std::string environment :
         {"TMPDIR=" + scratch.string(), "TMPDIR=/nonexistent VELNOR_ROOT=" + data.string()}) {
        SCOPED_TRACE(environment);
        const std::string output =
            RunCommand(std::string(kUnprivileged) + "env -u VELNOR_ROOT " + environment + " " +
                           VELNOR_SCAN_PROGRAM + " --db " + folder.Db().string() + " " +
                           (folder.Path() / "standard68.zip").string() + " 2>&1",
                       &status);
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("Not-A-Virus.DOS.EICAR-Test-File"), std::string::npos) << output;
        EXPECT_TRUE(Entries(scratch).empty());
        EXPECT_TRUE(Entries(data).empty());
    }
}

}  // namespace
}  // namespace Velnor::ScanDriver
