#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace platform::service;

TEST(ServiceManagerTest, UnitStartsAtBootAndRestartsOnFailure) {
    ::setenv("VELNOR_ROOT", "/tmp/a root", 1);
    UnitDescription unit{"VelnorService", "Velnor Security Service", "/opt/my dir/prog"};
    unit.reloadOnHangup = true;
    unit.documentation = "man:velnor(8)";
    std::string text = UnitText(unit);
    ::unsetenv("VELNOR_ROOT");
    for (const char* line :
         {"Description=Velnor Security Service\nDocumentation=man:velnor(8)\n", "ExecStart=\"/opt/my dir/prog\"\n",
          "ExecReload=/bin/kill -HUP $MAINPID\n", "Restart=on-failure\n",
          "Environment=\"VELNOR_ROOT=/tmp/a root\"\n", "WantedBy=multi-user.target\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    const std::string plain = UnitText({"vfsflt", "Velnor File Filter", "/opt/prog"});
    EXPECT_EQ(plain.find("ExecReload"), std::string::npos);
    EXPECT_EQ(plain.find("Documentation="), std::string::npos);
    UnitDescription daemon{"vnetflt", "Velnor Network Filter", "/opt/prog"};
    EXPECT_EQ(UnitText(daemon).find("ExecStopPost"), std::string::npos);
    daemon.afterEnd = {"/opt/my dir/vnetflt", "--remove-chains"};
    EXPECT_NE(UnitText(daemon).find("ExecStopPost=\"/opt/my dir/vnetflt\" --remove-chains\n"),
              std::string::npos)
        << UnitText(daemon);
}

// A unit bound to another starts and stops with it and never at boot on its own; its
// sandbox lines go into its [Service] section as given.
TEST(ServiceManagerTest, ABoundUnitFollowsItsServiceAndCarriesItsSandbox) {
    UnitDescription daemon{"vfsflt", "Velnor File Filter", "/opt/prog"};
    daemon.boundTo = "VelnorService.service";
    daemon.sandbox = {"# why", "NoNewPrivileges=yes"};
    const std::string text = UnitText(daemon);
    EXPECT_NE(text.find("\nBindsTo=VelnorService.service\n\n[Service]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n# why\nNoNewPrivileges=yes\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("NoNewPrivileges=yes\n")) << text;
    EXPECT_EQ(text.find("[Install]"), std::string::npos) << text;
}

// The pause before a restart doubles with each failure up to the longest, and starts over
// once a run lasted long enough.
TEST(ServiceManagerTest, RestartPausesGrowAndStartOverAfterAStableRun) {
    using std::chrono::seconds;
    RestartBackoff backoff;
    struct Step {
        seconds run, pause;
    };
    const Step steps[] = {
        {seconds(0), seconds(1)},  {seconds(5), seconds(2)},   {seconds(0), seconds(4)},
        {seconds(59), seconds(8)}, {seconds(0), seconds(16)},  {seconds(0), seconds(32)},
        {seconds(0), seconds(60)}, {seconds(0), seconds(60)},  {seconds(60), seconds(1)},
        {seconds(0), seconds(2)},  {seconds(3600), seconds(1)}};
    for (size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(backoff.After(steps[i].run), steps[i].pause) << "step " << i;
}

// The package's unit is dpkg's: creating the service writes nothing beside it, and
// deleting the service leaves it.
TEST(ServiceManagerTest, APackagedUnitIsUsedAndLeftInPlace) {
    char pattern[] = "/tmp/velnor-unit-XXXXXX";
    std::string root = ::mkdtemp(pattern);
    ::setenv("VELNOR_ROOT", root.c_str(), 1);
    UnitDescription unit{"VelnorService", "Velnor Security Service", "/opt/VELNOR/Granite/prog"};
    EXPECT_FALSE(UnitExists(unit.name));
    std::filesystem::create_directories(root + "/usr/lib/systemd/system");
    { std::ofstream(PackagedUnitPath(unit.name)) << UnitText(unit); }
    EXPECT_TRUE(UnitExists(unit.name));
    EXPECT_EQ(CreateService(unit), 0);
    EXPECT_FALSE(std::filesystem::exists(UnitPath(unit.name)));
    EXPECT_EQ(DeleteService(unit.name), 0);
    EXPECT_TRUE(std::filesystem::exists(PackagedUnitPath(unit.name)));
    ::unsetenv("VELNOR_ROOT");
    std::filesystem::remove_all(root);
}

TEST(ServiceManagerTest, CreateOnceDeleteOnce) {
    char pattern[] = "/tmp/velnor-unit-XXXXXX";
    std::string root = ::mkdtemp(pattern);
    ::setenv("VELNOR_ROOT", root.c_str(), 1);
    UnitDescription unit{"VelnorService", "Velnor Security Service", "/opt/VELNOR/Granite/prog"};
    EXPECT_EQ(DeleteService(unit.name), kErrorServiceDoesNotExist);
    EXPECT_EQ(CreateService(unit), 0);
    EXPECT_EQ(CreateService(unit), kErrorServiceExists);
    EXPECT_TRUE(std::filesystem::exists(UnitPath(unit.name)));
    EXPECT_EQ(DeleteService(unit.name), 0);
    EXPECT_FALSE(std::filesystem::exists(UnitPath(unit.name)));
    EXPECT_FALSE(SystemdManages());  // never for a tree under a root prefix

    ::unsetenv(kRunnerVariable);
    ::unsetenv("INVOCATION_ID");
    EXPECT_FALSE(StartedByManager());
    ::setenv(kRunnerVariable, "1", 1);
    EXPECT_TRUE(StartedByManager());
    ::unsetenv(kRunnerVariable);
    ::unsetenv("VELNOR_ROOT");
    std::filesystem::remove_all(root);
}

}  // namespace
