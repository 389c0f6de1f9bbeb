// Web protection in the service program: once its packet thread runs, the service empties the
// system's DNS caches, and again whenever protection is switched. The caches are those of the
// test's root: a stand-in resolvectl there records each call, and the machine's own resolver
// is never asked. A stop while the database refuses the block log's rows counts them.
#include <sys/stat.h>

#include "ipc/testing/service_session.h"
#include "support/blocked_name.h"

namespace {

using namespace service_session;

class WebProtectionTest : public DispatcherTest {
  protected:
    void BeforeServiceStart() override {
#ifdef VELNOR_DEFAULT_SIGNATURES
        // Web protection starts once the engine is loaded.
        InstallSignatures(root_, VELNOR_DEFAULT_SIGNATURES);
#endif
        fs::create_directories(fs::path(root_) / "run/systemd/resolve");
        fs::create_directories(fs::path(root_) / "usr/bin");
        const std::string tool = root_ + "/usr/bin/resolvectl";
        std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> '" << Flushes() << "'\n";
        ::chmod(tool.c_str(), 0755);
    }
    std::string Flushes() const { return root_ + "/dns-flushes"; }
    size_t FlushCount() const {
        std::ifstream in(Flushes());
        size_t lines = 0;
        for (std::string line; std::getline(in, line);) {
            EXPECT_EQ(line, "flush-caches");
            ++lines;
        }
        return lines;
    }
};

TEST_F(WebProtectionTest, EmptiesTheDnsCachesWhenItStartsAndWhenProtectionIsSwitched) {
#ifndef VELNOR_DEFAULT_SIGNATURES
    GTEST_SKIP() << "built without the bundled signature set";
#else
    ASSERT_TRUE(Eventually([&] { return FlushCount() >= 1; }, std::chrono::seconds(120))) << ServiceLog();
    ASSERT_TRUE(Eventually(
        [&] { return ServiceLog().find("DNS cache flush: flushed systemd-resolved") != std::string::npos; },
        std::chrono::seconds(30)));
    EXPECT_LT(ServiceLog().find("Web protection: the packet thread runs"),
              ServiceLog().find("DNS cache flush: flushed systemd-resolved"));

    Client client;
    ASSERT_TRUE(client.Connect());
    size_t before = FlushCount();
    client.Exchange(Simple(RK::DisableAllProtectionNotify));
    EXPECT_TRUE(Eventually([&] { return FlushCount() >= before + 1; }, std::chrono::seconds(30)))
        << "no flush when protection went off";
    before = FlushCount();
    client.Exchange(Simple(RK::EnableAllProtectionNotify));
    EXPECT_TRUE(Eventually([&] { return FlushCount() >= before + 1; }, std::chrono::seconds(30)))
        << "no flush when protection came back";
#endif
}

// The database refuses the block log's rows (a trigger of the test's): the service stops in
// order all the same, and its log counts the blocks that could not be stored.
class RefusedBlockLogTest : public WebProtectionTest {
  protected:
    void BeforeServiceStart() override {
        WebProtectionTest::BeforeServiceStart();
        ASSERT_TRUE(ExecuteSql(Database(),
                               "CREATE TRIGGER TestRefuseBlocks BEFORE INSERT ON NetFilterLogs "
                               "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"));
    }
};

TEST_F(RefusedBlockLogTest, AStopDuringARefusedWriteLogsTheCount) {
#ifndef VELNOR_DEFAULT_SIGNATURES
    GTEST_SKIP() << "built without the bundled signature set";
#else
    ASSERT_TRUE(Eventually(
        [&] { return !blocked_name::AskDns(network_, blocked_name::kBlockedName).empty(); },
        std::chrono::seconds(60)))
        << ServiceLog();
    ASSERT_TRUE(Eventually(
        [&] { return ServiceLog().find("The block log could not be written (") != std::string::npos; },
        std::chrono::seconds(30)))
        << ServiceLog();
    ASSERT_EQ(::kill(runner_, SIGTERM), 0);
    EXPECT_EQ(WaitServiceEnded(), 0);
    const std::string log = ServiceLog();
    const size_t stopped = log.find("VelnorService in OnStop");
    const size_t counted =
        log.find("blocked web sites could not be stored in the block log before the stop");
    ASSERT_NE(counted, std::string::npos) << log;
    EXPECT_LT(stopped, counted);
    EXPECT_EQ(log.find("parts did not stop within"), std::string::npos) << log;
#endif
}

}  // namespace
