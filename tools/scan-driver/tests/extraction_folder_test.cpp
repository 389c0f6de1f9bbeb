// Where the driver extracts archives, run as the users who run it: an unprivileged user
// whose data folder it cannot write, and root on a machine without an installation.
// Neither may see an archive as clean that was not opened, and no run leaves a folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// The zip of the test file, readable by every user, beside sets every user can read.
class ExtractionFolder : public testing::Test {
  protected:
    void SetUp() override {
        folder_.MakeSets("");
        folder_.Put("eicar.com", EicarTestFile());
        const std::string pack =
            "cd " + folder_.Path().string() + " && 7z a -tzip standard68.zip eicar.com >/dev/null";
        ASSERT_EQ(std::system(pack.c_str()), 0);
        scratch_ = folder_.Path() / "tmp";
        fs::create_directories(scratch_);
        // Every user may read the fixture and write the scratch folder (as /tmp is).
        ASSERT_EQ(std::system(("chmod -R a+rX " + folder_.Path().string()).c_str()), 0);
        ASSERT_EQ(::chmod(scratch_.c_str(), 01777), 0);
    }

    // Runs the driver on the zip with the environment given; standard error and status.
    std::string Scan(const std::string& environment, int& status,
                     const std::string& as = {}) const {
        return RunCommand(as + "env -u VELNOR_ROOT -u VELNOR_SCAN_TEMP TMPDIR=" +
                              scratch_.string() + " " + environment + " " +
                              VELNOR_SCAN_PROGRAM + " --db " + folder_.Db().string() + " " +
                              (folder_.Path() / "standard68.zip").string() + " 2>&1",
                          &status);
    }

    static bool CanRunUnprivileged() {
        int status = -1;
        RunCommand(std::string(kUnprivileged) + "true", &status);
        return ::geteuid() == 0 && status == 0;
    }

    ScanFolder folder_;
    fs::path scratch_;
};

// A user who cannot write the data folder either finds the test file (in a private
// folder) or is told the archive was not wholly scanned, with its own exit status.
TEST_F(ExtractionFolder, AnArchiveAUserCannotExtractIsNeverClean) {
    if (!CanRunUnprivileged()) GTEST_SKIP() << "needs root and setpriv to run as uid 65534";
    const fs::path data = folder_.Path() / "root";
    fs::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);  // root's: the user cannot make its Temp

    struct Case {
        std::string environment;
        int status;  // 1 detected, 3 not wholly scanned
    } cases[] = {
        {"", 1},                                 // the driver's private folder
        {"VELNOR_ROOT=" + data.string(), 3},     // the data folder given, not writable
        {"VELNOR_SCAN_TEMP=/nonexistent", 3},    // an extraction root that is not there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment);
        int status = -1;
        const std::string output = Scan(c.environment, status, kUnprivileged);
        EXPECT_EQ(status, c.status) << output;
        if (c.status == 1) {
            EXPECT_NE(output.find("Not-A-Virus.DOS.EICAR-Test-File"), std::string::npos) << output;
        } else {
            EXPECT_NE(output.find("standard68.zip: not every member was scanned: The archive "
                                  "could not be extracted"),
                      std::string::npos)
                << output;
            EXPECT_NE(output.find("1 not wholly scanned"), std::string::npos) << output;
        }
        EXPECT_TRUE(Entries(scratch_).empty());
    }
    EXPECT_TRUE(Entries(data).empty());
}

// Root without an installation writes nothing under the system's data folder, and the
// private folder goes with the run, also when a signal ends it.
TEST_F(ExtractionFolder, ARunLeavesNoFolderBehind) {
    const bool hadData = fs::exists("/var/lib/VELNOR");
    int status = -1;
    const std::string output = Scan("", status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_TRUE(Entries(scratch_).empty());
    if (!hadData) EXPECT_FALSE(fs::exists("/var/lib/VELNOR"));

    // Ended by a signal in the middle of a long scan: the folder still goes.
    const fs::path big = folder_.Put("big", "");
    fs::resize_file(big, uint64_t{2} << 30);  // sparse: quick to make, slow to hash
    const std::string stopped = RunCommand(
        "env -u VELNOR_ROOT -u VELNOR_SCAN_TEMP TMPDIR=" + scratch_.string() + " " +
            VELNOR_SCAN_PROGRAM + " --db " + folder_.Db().string() + " " + big.string() +
            " >/dev/null 2>&1 & pid=$!; while [ -z \"$(ls " + scratch_.string() +
            ")\" ] && kill -0 $pid 2>/dev/null; do :; done; kill -TERM $pid; wait $pid; echo $?",
        &status);
    EXPECT_TRUE(Entries(scratch_).empty()) << stopped;
}

// An extraction root the engine would not take (empty, relative) is none: the driver makes
// its private folder all the same, finds the test file in the archive, and writes nothing
// under the data folder of a machine without an installation. Run in a mount namespace of
// its own over an empty /var/lib, so that a fault shows there rather than on the machine.
TEST_F(ExtractionFolder, AnExtractionRootThatIsNoAbsolutePathIsPassedBy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
    for (const char* own : {"VELNOR_SCAN_TEMP=", "VELNOR_SCAN_TEMP=relative"}) {
        SCOPED_TRACE(own);
        int status = -1;
        const std::string output = RunCommand(
            "unshare -m --propagation private sh -c 'mount -t tmpfs velnor-scan-test /var/lib || exit 77; "
            "cd " + folder_.Path().string() + " && env -u VELNOR_ROOT TMPDIR=" + scratch_.string() + " " + own +
                " " + VELNOR_SCAN_PROGRAM + " --db " + folder_.Db().string() +
                " standard68.zip 2>&1; echo \"status $?\"; find /var/lib -mindepth 1' 2>&1",
            &status);
        if (status == 77) GTEST_SKIP() << "no mount namespace here: " << output;
        EXPECT_NE(output.find("Not-A-Virus.DOS.EICAR-Test-File"), std::string::npos) << output;
        EXPECT_NE(output.find("status 1\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("/var/lib/"), std::string::npos) << "made under the data folder: " << output;
        EXPECT_FALSE(fs::exists(folder_.Path() / "relative"));
        EXPECT_TRUE(Entries(scratch_).empty());
    }
}

}  // namespace
}  // namespace Velnor::ScanDriver
