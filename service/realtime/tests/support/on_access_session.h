// Real-time protection in the real service, for the tests that try it from outside: the
// installed service run as root through the runner on the bundled signature set, its file
// filter watching only a memory file system of the test's own (private mount namespace,
// named by the filter's "WatchedMounts" setting), detections reported and left where they
// are; and an ext4 file system mounted below it for the tests that need a disk's file
// system. A test that includes it defines VELNOR_BIN_DIR and, to run at all,
// VELNOR_DEFAULT_SIGNATURES; it links the file filter's test support.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ipc/testing/service_session.h"
#include "platform/testing/temp_folder.h"
#include "support/private_tmpfs.h"

namespace on_access_session {

using namespace service_session;

inline const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class OnAccessTest : public DispatcherTest {
  protected:
    void SetUp() override {
#ifndef VELNOR_DEFAULT_SIGNATURES
        GTEST_SKIP() << "built without the engine object or the bundled signature set";
#else
        if (!tmpfs_.Failure().empty()) GTEST_SKIP() << tmpfs_.Failure();
        DispatcherTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client_.Connect());
        ASSERT_TRUE(SignaturesLoaded(client_));
        // Detections are reported and left where they are.
        ServiceSuggestedActionRequestResponse suggested;
        suggested.SuggestedAction = 2;
        ASSERT_TRUE(client_.Ask(With<RK::SetSuggestedAction>(suggested)));
        ASSERT_TRUE(Eventually(
            [&] { return fs::exists(fs::path(root_) / "run/velnor/drivers/vfsflt.ready"); },
            std::chrono::seconds(60)))
            << ServiceLog();
#endif
    }
    void BeforeServiceStart() override {
#ifdef VELNOR_DEFAULT_SIGNATURES
        WriteSignatures();
        // The filter watches the test's own memory file system only.
        const fs::path key =
            fs::path(root_) / "run/velnor/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt";
        fs::create_directories(key);
        std::ofstream(key / "WatchedMounts") << tmpfs_.Mount() << "\n";
#endif
    }
    virtual void WriteSignatures() {
#ifdef VELNOR_DEFAULT_SIGNATURES
        InstallSignatures(root_, VELNOR_DEFAULT_SIGNATURES);
#endif
    }
    std::string Row(const std::string& sql) { return QueryText(Database(), sql); }
    // True once the real-time client judges: the test file is refused.
    bool Judging() {
        const std::string probe = tmpfs_.Write("probe.txt", kEicar);
        return fsfilter_testing::WaitFor([&] { return fsfilter_testing::OpenInChild(probe) == EPERM; },
                                         std::chrono::seconds(60));
    }

    fsfilter_testing::PrivateTmpfs tmpfs_;
    Client client_;
};

// An ext4 file system made in the image file `image` (of 16 MiB, with `mkfsOptions`) and
// mounted through a loop device at `point` (an existing folder) for the object's life. Made
// in the test's mount namespace, below the watched memory file system, it is watched too.
class Ext4Mount {
  public:
    Ext4Mount(const std::string& image, const std::string& point, const std::string& mkfsOptions = "")
        : point_(point) {
        mounted_ = testing_support::RunCommand("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F " + mkfsOptions +
                                               " '" + image + "' >/dev/null 2>&1 && mount -o loop '" + image +
                                               "' '" + point + "' && echo mounted") == "mounted\n";
    }
    ~Ext4Mount() {
        if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    }
    Ext4Mount(const Ext4Mount&) = delete;
    Ext4Mount& operator=(const Ext4Mount&) = delete;
    bool Mounted() const { return mounted_; }

  private:
    std::string point_;
    bool mounted_ = false;
};

}  // namespace on_access_session
