#include "velnor/io/mapped_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/testing/temp_folder.h"

namespace {

using testing_support::TempFolder;
using Velnor::IO::MappedFile;

TEST(MappedFile, ShowsTheFileAndEmptyFiles) {
    TempFolder folder;
    folder.WriteFile("f", "content");
    folder.WriteFile("empty", "");
    auto view = MappedFile::Open(folder.WideJoin("f"));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view->Data()), view->Size()), "content");
    EXPECT_FALSE(view->Truncated());
    auto empty = MappedFile::Open(folder.WideJoin("empty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Size(), 0u);
    EXPECT_EQ(MappedFile::Open(folder.WideJoin("missing")), nullptr);
    EXPECT_EQ(MappedFile::Open(folder.WidePath()), nullptr);
}

// Another process cuts the file while this one reads the mapping: the pages that went read
// as zeros, the process lives, and the view knows.
TEST(MappedFile, TruncationByAnotherProcessDoesNotCrashTheReader) {
    TempFolder folder;
    const std::string path = folder.WriteFile("victim", std::string(1 << 20, 'v'));
    auto view = MappedFile::Open(folder.WideJoin("victim"));
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->Data()[0], 'v');

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(truncate(path.c_str(), 4096) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    uint64_t kept = 0;
    uint64_t zeros = 0;
    for (uint64_t i = 0; i < view->Size(); ++i) {
        const uint8_t byte = view->Data()[i];
        kept += byte == 'v';
        zeros += byte == 0;
    }
    EXPECT_EQ(kept, 4096u);
    EXPECT_EQ(zeros, view->Size() - 4096);
    EXPECT_TRUE(view->Truncated());
}

TEST(MappedFileDeathTest, BusErrorsElsewhereStillEndTheProcess) {
    TempFolder folder;
    folder.WriteFile("f", "x");
    auto view = MappedFile::Open(folder.WideJoin("f"));  // installs the handler
    ASSERT_NE(view, nullptr);
    // The earlier handler (the default, or a sanitizer's) still gets the fault and ends it.
    EXPECT_DEATH(raise(SIGBUS), "");
}

}  // namespace
