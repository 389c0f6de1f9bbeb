// The real-time client against the real daemon on a memory file system of the test's own
// (private mount namespace): verdicts decided on the handed descriptor reach the opens, and
// the daemon's unloading ends only the client's connection, which comes back when the
// daemon does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/text.h"
#include "support/private_tmpfs.h"
#include "velnor/protection/file_filter_client.h"

namespace {

using namespace std::chrono_literals;
using namespace Velnor::Protection;
using fsfilter_testing::WaitFor;

class FileFilterClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tmpfs_.Failure().empty()) GTEST_SKIP() << tmpfs_.Failure();
        ASSERT_TRUE(daemon_.Start(VFSFLT_PROGRAM, tmpfs_.Root(), tmpfs_.Mount()));
        FileFilterClientOptions options;
        const std::u16string root = platform::FromUtf8(tmpfs_.Root());
        options.paths = FileFilterPaths(root + u"/program", root + u"/data", root + u"/program/service");
        options.minBackoff = 20ms;
        options.maxBackoff = 200ms;
        options.decide = [this](const FileScanRequest& request) {
            char buffer[256] = {};
            ssize_t got = ::pread(request.fd, buffer, sizeof buffer - 1, 0);
            const bool readOnly = (::fcntl(request.fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
            {
                std::lock_guard hold(lock_);
                names_.push_back(request.path);
                readOnly_ = readOnly_ && readOnly;
            }
            return got > 0 && std::string_view(buffer).find("EVIL") != std::string_view::npos
                       ? fsfilter::Verdict::Infected
                       : fsfilter::Verdict::Clean;
        };
        client_ = std::make_unique<FileFilterClient>(std::move(options));
        client_->Start();
        ASSERT_TRUE(WaitFor([&] { return client_->Connected(); }));
    }
    void TearDown() override {
        client_.reset();
        ::unsetenv("VELNOR_ROOT");
    }

    fsfilter_testing::PrivateTmpfs tmpfs_;
    fsfilter_testing::DaemonProcess daemon_;
    std::unique_ptr<FileFilterClient> client_;
    std::mutex lock_;
    std::vector<std::u16string> names_;
    bool readOnly_ = true;
};

TEST_F(FileFilterClientTest, VerdictsReachTheOpensAndUnloadingEndsOnlyTheConnection) {
    const std::string evil = tmpfs_.Write("evil.bin", "EVIL inside");
    const std::string clean = tmpfs_.Write("clean.bin", "fine");
    EXPECT_EQ(fsfilter_testing::OpenInChild(evil), EPERM);
    EXPECT_EQ(fsfilter_testing::OpenInChild(clean), 0);
    {
        std::lock_guard hold(lock_);
        EXPECT_TRUE(readOnly_);
        EXPECT_NE(std::find(names_.begin(), names_.end(), platform::FromUtf8(evil)), names_.end());
    }

    // The daemon unloads: it hears the client's answer and ends normally; the client only
    // loses its connection.
    daemon_.Kill(SIGTERM);
    EXPECT_EQ(daemon_.Wait(), 0);
    ASSERT_TRUE(WaitFor([&] { return !client_->Connected(); }));
    // Back again: the client reconnects by itself and judges again.
    ASSERT_TRUE(daemon_.Start(VFSFLT_PROGRAM, tmpfs_.Root(), tmpfs_.Mount()));
    ASSERT_TRUE(WaitFor([&] { return client_->Connected(); }));
    tmpfs_.Write("evil2.bin", "more EVIL");
    EXPECT_TRUE(WaitFor([&] {
        return fsfilter_testing::OpenInChild(tmpfs_.Mount() + "/evil2.bin") == EPERM;
    }));
}

}  // namespace
