// The installed service with the bundled signature set and the file filter watching only a
// memory file system of the test's own (mounted in a private mount namespace of the test
// process, which the service and the test's children share), for the integration tests
// that have files judged as they are opened. Skipped where the mount cannot be made or the
// build has no signature set.
#pragma once

#include "ipc/testing/service_session.h"
#include "support/private_tmpfs.h"

namespace watched_tmpfs {

// What the service installed under `root` needs before its start to judge files as they are
// opened: the bundled signature set, and its file filter told to watch `mounts`.
inline void PrepareWatchedService(const std::string& root, const std::vector<std::string>& mounts) {
#ifdef VELNOR_DEFAULT_SIGNATURES
    service_session::InstallSignatures(root, VELNOR_DEFAULT_SIGNATURES);
#endif
    const service_session::fs::path key =
        service_session::fs::path(root) / "run/velnor/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt";
    service_session::fs::create_directories(key);
    std::ofstream watched(key / "WatchedMounts");
    for (const std::string& mount : mounts) watched << mount << "\n";
}

// Tells the service, through root's client, to leave each file it detects where it is, to
// be judged again and again.
inline void LeaveDetectedFiles(service_session::Client& client) {
    ServiceSuggestedActionRequestResponse leave;
    leave.SuggestedAction = 2;
    ASSERT_TRUE(client.Ask(service_session::With<service_session::RK::SetSuggestedAction>(leave)));
}

class WatchedTmpfsTest : public service_session::DispatcherTest {
  protected:
    void SetUp() override {
        if (!tmpfs_.Failure().empty()) GTEST_SKIP() << tmpfs_.Failure();
#ifndef VELNOR_DEFAULT_SIGNATURES
        GTEST_SKIP() << "built without the engine object or the bundled signature set";
#endif
        DispatcherTest::SetUp();
    }
    void BeforeServiceStart() override { PrepareWatchedService(root_, {tmpfs_.Mount()}); }

    static void LeaveDetectedFiles(service_session::Client& client) { watched_tmpfs::LeaveDetectedFiles(client); }

    fsfilter_testing::PrivateTmpfs tmpfs_;
};

}  // namespace watched_tmpfs
