// The DNS cache flush over D-Bus with the real busctl, on a bus of the test's own that stands
// in for the system bus: the call systemd-resolved answers reaches the bus as its method call.
// The machine's own resolver is never asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"
#include "velnor/webfilter/web_filter.h"

namespace Velnor::NetFilter {
namespace {

using testing_support::ReadWholeFile;
using testing_support::WaitUntil;

pid_t Start(const std::vector<std::string>& argv, const std::string& output) {
    testing_support::SpawnOptions options;
    options.output = output;
    options.truncateOutput = true;
    return testing_support::Spawn(argv, options).Release();
}

void End(pid_t child) {
    if (child <= 0) return;
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
}

TEST(DnsCacheFlushBus, BusctlAsksSystemdResolvedToFlushItsCaches) {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-monitor", "/usr/bin/busctl"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    testing_support::TempFolder folder;
    const std::string socket = folder.Join("webtray-bus"), address = "unix:path=" + socket;
    const pid_t bus = Start({"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                             "--nofork", "--address=" + address},
                            folder.Join("bus.log"));
    pid_t monitor = -1;
    const std::string calls = folder.Join("monitor.log");
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string kept = previous ? previous : "";
    [&] {
        ASSERT_TRUE(WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; })) << ReadWholeFile(folder.Join("bus.log"));
        monitor = Start({"/usr/bin/dbus-monitor", "--address", address, "type='method_call'"}, calls);
        // The monitor gives up its name once it watches the bus.
        ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(calls).find("NameLost") != std::string::npos; })) << ReadWholeFile(calls);

        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        DnsCacheTools tools;
        tools.resolvedRunning = folder.WriteFile("resolve/marker", "");
        tools.resolvectl = {folder.Join("absent")};
        tools.nscdSocket = folder.Join("absent");
        const DnsFlushOutcome outcome = FlushDnsCaches(tools);
        // Nothing serves the name on this bus, so the call fails, and says so.
        EXPECT_EQ(outcome.failed, std::vector<std::string>{"systemd-resolved"});
        EXPECT_TRUE(WaitUntil([&] {
            return ReadWholeFile(calls).find("destination=org.freedesktop.resolve1 serial=") != std::string::npos &&
                   ReadWholeFile(calls).find("path=/org/freedesktop/resolve1; interface=org.freedesktop.resolve1.Manager; "
                                       "member=FlushCaches") != std::string::npos;
        })) << ReadWholeFile(calls);
    }();
    if (previous)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    End(monitor);
    End(bus);
}

}  // namespace
}  // namespace Velnor::NetFilter
