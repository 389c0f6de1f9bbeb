#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace {

using namespace platform::service;

TEST(ServiceManagerTest, UnitStartsAtBootAndRestartsOnFailure) {
    ::setenv("VELNOR_ROOT", "/tmp/a root", 1);
    std::string text = UnitText({"VelnorService", "Velnor Security Service", "/opt/my dir/prog"});
    ::unsetenv("VELNOR_ROOT");
    for (const char* line :
         {"Description=Velnor Security Service\n", "ExecStart=\"/opt/my dir/prog\"\n",
          "Restart=on-failure\n", "Environment=\"VELNOR_ROOT=/tmp/a root\"\n",
          "WantedBy=multi-user.target\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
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
