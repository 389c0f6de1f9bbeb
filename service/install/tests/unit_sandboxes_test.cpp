// What the units take away from the service and from each daemon, as the package ships them:
// an allow list of system calls (a call outside it fails with EPERM, never a kill), files
// their own, and each unit's own closures (the file filter enters mount namespaces alone and
// has no Internet socket, the network and process filters write only the run-time folder,
// the service opens block devices alone, read-only).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/driver_daemon.h"
#include "platform/service_manager.h"
#include "velnor/install/install.h"
#include "velnor/install/daemon_units.h"

using namespace Velnor::Install;

namespace {

using Velnor::Seams::DriverDaemon;
using Velnor::Seams::kDriverDaemons;

const std::string kProgram = "/opt/VELNOR/Granite/Velnor.Windows.Service";

// The [Service] lines of each unit, by unit name, as "Option" -> values in their order.
std::map<std::string, std::multimap<std::string, std::string>> Units() {
    std::vector<platform::service::UnitDescription> units = {ServiceUnit(kProgram)};
    for (DriverDaemon daemon : kDriverDaemons)
        units.push_back(platform::drivers::DaemonUnit(DescribeDaemon(kProgram, daemon)));
    std::map<std::string, std::multimap<std::string, std::string>> found;
    for (const auto& unit : units) {
        std::istringstream text(platform::service::UnitText(unit));
        for (std::string line; std::getline(text, line);) {
            const size_t equals = line.find('=');
            if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
            found[unit.name].emplace(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return found;
}

std::vector<std::string> Values(const std::multimap<std::string, std::string>& unit,
                                const std::string& option) {
    std::vector<std::string> values;
    for (auto [at, end] = unit.equal_range(option); at != end; ++at) values.push_back(at->second);
    return values;
}

TEST(UnitSandboxesTest, EveryUnitAllowsItsCallsAloneAndKeepsItsFiles) {
    const auto units = Units();
    ASSERT_EQ(units.size(), 4u);
    for (const auto& [name, unit] : units) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Values(unit, "UMask"), std::vector<std::string>{"0077"});
        EXPECT_EQ(Values(unit, "SystemCallErrorNumber"), std::vector<std::string>{"EPERM"});
        // One allow list, no deny list beside it.
        const std::vector<std::string> filters = Values(unit, "SystemCallFilter");
        ASSERT_EQ(filters.size(), 1u);
        EXPECT_EQ(filters[0].rfind("@system-service", 0), 0u) << filters[0];
        EXPECT_EQ(filters[0].find('~'), std::string::npos) << filters[0];
    }
}

TEST(UnitSandboxesTest, EachUnitClosesWhatItsJobLeaves) {
    const auto units = Units();
    struct Case {
        std::string unit, option;
        std::vector<std::string> values;  // empty: the option is not set
    };
    const Case cases[] = {
        {"VelnorService", "SystemCallFilter", {"@system-service fanotify_mark"}},
        {"VelnorService", "DevicePolicy", {"closed"}},
        {"VelnorService", "DeviceAllow", {"block-* r"}},
        // Its update and cloud servers are on the Internet.
        {"VelnorService", "IPAddressDeny", {}},
        {"VelnorService", "ProtectSystem", {}},
        {"vfsflt", "SystemCallFilter", {"@system-service fanotify_init fanotify_mark open_by_handle_at"}},
        {"vfsflt", "RestrictNamespaces", {"mnt"}},
        {"vfsflt", "IPAddressDeny", {"any"}},
        {"vfsflt", "ProtectSystem", {}},
        {"vnetflt", "SystemCallFilter", {"@system-service"}},
        {"vnetflt", "ProtectSystem", {"strict"}},
        {"vnetflt", "ReadWritePaths", {"/run/velnor"}},
        // Its answers go out through raw sockets.
        {"vnetflt", "IPAddressDeny", {}},
        {"vnetflt", "PrivateDevices", {"yes"}},
        {"vprocguard", "SystemCallFilter", {"@system-service bpf mount"}},
        {"vprocguard", "ProtectSystem", {"strict"}},
        {"vprocguard", "ReadWritePaths", {"/run/velnor"}},
        {"vprocguard", "IPAddressDeny", {"any"}},
        {"vprocguard", "RestrictNamespaces", {"mnt"}},
        {"vprocguard", "PrivateDevices", {"yes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit + " " + c.option);
        EXPECT_EQ(Values(units.at(c.unit), c.option), c.values);
    }
}

}  // namespace
