// The suite's folders keep the modes they are made with whatever the service's umask: its
// unit runs it with UMask=0077, and users reach the sockets through the run-time folder.
#include "velnor/install/suite_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/testing/temp_folder.h"

using namespace Velnor::Install;

namespace {

namespace fs = std::filesystem;

TEST(SuiteFoldersTest, MadeFoldersKeepTheirModesUnderANarrowUmask) {
    testing_support::TempFolder root;
    const mode_t previous = ::umask(077);
    MakeFolder(root.Path() + "/run/velnor", 0755);
    MakeFolder(root.Path() + "/var/lib/VELNOR/Granite", 0700);
    ::umask(previous);
    struct Case {
        const char* folder;
        mode_t mode;
    };
    for (const Case& c : {Case{"/run", 0755}, Case{"/run/velnor", 0755}, Case{"/var/lib/VELNOR", 0755},
                          Case{"/var/lib/VELNOR/Granite", 0700}}) {
        struct stat info {};
        ASSERT_EQ(::stat((root.Path() + c.folder).c_str(), &info), 0) << c.folder;
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.folder;
    }
    // An existing folder keeps its own mode.
    ::chmod((root.Path() + "/run/velnor").c_str(), 0711);
    MakeFolder(root.Path() + "/run/velnor", 0755);
    struct stat kept {};
    ASSERT_EQ(::stat((root.Path() + "/run/velnor").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0711u);
}

}  // namespace
