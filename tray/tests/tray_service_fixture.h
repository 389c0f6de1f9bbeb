// The real service program for the desktop programs' service tests: installed into a
// private VELNOR_ROOT with the bundled signature set (its main database dated by the test),
// an admin group of the test's choice, and run through the service runner in a network
// namespace of its own, its file filter watching only a memory file system the test mounted
// in a private mount namespace. One program's resource library per test binary: the Qt
// resources of two would share one tree in one process.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ipc/envelopes.h"
#include "platform/testing/private_network.h"
#include "support/private_tmpfs.h"
#include "support/processes.h"
#include "support/service_access.h"
#include "ui/testing/offscreen_app.h"

namespace tray_service_testing {

using ui_testing::PumpUntil;

inline const std::string kBin = VELNOR_BIN_DIR;
inline constexpr auto kServiceStart = std::chrono::seconds(120);
inline constexpr uid_t kNobody = 65534;
// The creation time in the header of the test's signature set.
inline constexpr int64_t kSetDate = 1765584000;
// The group the test makes the service's admin group; present on every Debian system.
inline constexpr const char* kAdminGroup = "users";

// The file system the file filter watches, made once per process before its first thread
// (the mount namespace is the thread's that makes it, and the children's it starts).
inline const fsfilter_testing::PrivateTmpfs& WatchedTmpfs() {
    static const fsfilter_testing::PrivateTmpfs tmpfs;
    return tmpfs;
}

class TrayServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service";
        ASSERT_EQ(WatchedTmpfs().Failure(), "");
        ui_testing::OffscreenApp();
        // The agent's user must reach the service's sockets below the root.
        ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
        // Installed with the bundled signature set, so that protection is truly on; its main
        // database made again from the bundled list with a date of the test's own.
        ASSERT_TRUE(gui_test::InstallService(kBin, root_.Path()));
        ASSERT_EQ(gui_test::WaitExit(gui_test::Spawn(
                      {VELNOR_SIGMAKE_PROGRAM, "--set", "gms", "--version", "1", "--created",
                       std::to_string(kSetDate), "--out",
                       root_.Path() + "/var/lib/VELNOR/Granite/Signatures",
                       std::string(VELNOR_SOURCE_DIR) + "/engine/scanning/defaults/gms.txt"},
                      {})),
                  0);
        ASSERT_TRUE(gui_test::ExecuteSql(root_.Path() + "/var/lib/VELNOR/Granite/Velnor.db",
                            std::string("INSERT INTO GlobalSettings (Key, Value) VALUES ('adminGroup', '") +
                                kAdminGroup + "')"));
        const std::string filter =
            root_.Path() + "/run/velnor/registry/HKLM/SYSTEM/CurrentControlSet/Services/vfsflt";
        std::filesystem::create_directories(filter);
        std::ofstream(filter + "/WatchedMounts") << WatchedTmpfs().Mount() << "\n";
        StartService();
    }
    void TearDown() override {
        gui_test::Stop(runner_);
        // The service stopped its daemons: nothing of it is left in the namespace.
        EXPECT_EQ(network_.EndLeftovers(), "") << "left running after the service stopped";
        if (HasFailure()) {
            std::ifstream in(root_.Path() + "/service.log");
            std::cerr << "service output:\n" << in.rdbuf() << "\n";
        }
    }

    void StartService() {
        ASSERT_TRUE(network_.Made()) << "no network namespace for the service: " << network_.Error();
        runner_ = gui_test::StartService(kBin, root_.Path(), network_, kServiceStart);
        ASSERT_GT(runner_, 0) << "the service or its network filter did not start";
    }
    std::string ServiceLog() {
        std::ifstream in(root_.Path() + "/service.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing_support::PrivateNetwork network_;
    ui_testing::ScopedRoot root_;
    pid_t runner_ = -1;
};


// The reply to a request of another client of the service, as the command-line tool or a
// second desktop would send it; an empty response (kind 0) for a kind without a reply.
inline ServiceResponse AskAsAnotherClient(const SerializedObject& request) {
    ServiceConnector other;
    other.Start();
    EXPECT_TRUE(PumpUntil([&] { return other.IsConnected(); }));
    auto task = other.SendRequest(request);
    ServiceResponse response;
    if (Kestrin::Concurrency::WaitHandle::WaitAny({task.Handle()->CompletionEvent()},
                                                 std::chrono::seconds(30)) != 0) {
        ADD_FAILURE() << "the service did not answer";
        return response;
    }
    if (task.Handle()->Result().Empty()) return response;
    BinaryReader reader(task.Handle()->Result());
    response.Deserialize(reader);
    return response;
}

}  // namespace tray_service_testing
