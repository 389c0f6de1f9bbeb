// The installed service updates its signature set from a fake update server on 127.0.0.1 of
// the service's network namespace (its own authority), with sets and patches made by the
// suite's tools, through requests over its socket.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/testing/temp_folder.h"
#include "support/service_session.h"
#include "support/update_fixture.h"

namespace {

using namespace service_session;
using namespace Velnor::Cloud::Testing;

std::string PackagePath(int64_t version) {
    return "/api/Services/V1/" + std::to_string(version) + "/1/4/3?architecture=2&appType=2&lang=en";
}

std::string ListEntry(const std::string& bytes, const std::string& name) {
    return Md5Hex(bytes) + " " + std::to_string(bytes.size()) + " " + name + "\n";
}

constexpr char kChainAnswer[] =
    R"({"ApiVersion":535,"DatabaseVersion":12,"IsConsecutiveUpdate":true,"DatabaseDate":1700000000,)"
    R"("ProgramDate":1600000000,"DatabaseVersions":[11,12]})";

class ServiceUpdateTest : public DispatcherTest {
  protected:
    void BeforeServiceStart() override {
        const std::string a = ListEntry("harmless sample A for the service update\n", "Test-A");
        const std::string c = ListEntry("harmless sample C, listed only by version 12\n", "Test-C");
        MakeSet(Sets(10), 10, a);
        MakeSet(Sets(11), 11, a + ListEntry("known good bytes\n", "Test-B"));
        MakeSet(Sets(12), 12, a + c, 12, ListEntry("known good bytes\n", "Good"));
        MakePatch(Sets(10), Sets(11), temp.Join("patches/11"), 10, 11);
        MakePatch(Sets(11), Sets(12), temp.Join("patches/12"), 11, 12);
        MakePackage(temp.Join("patches/11"), temp.Join("packages/11.7z"));
        MakePackage(temp.Join("patches/12"), temp.Join("packages/12.7z"));
        fs::copy(Sets(10), Signatures());
        // The server listens in the service's network namespace, where the service reaches it.
        network_.RunInside([&] { server = std::make_unique<FakeUpdateServer>(authority.server); });
        ASSERT_TRUE(server);
        server->SetAnswer(kChainAnswer);
        server->SetFile(PackagePath(11), temp.Join("packages/11.7z"));
        server->SetFile(PackagePath(12), temp.Join("packages/12.7z"));
        Setting("updateServers", platform::ToUtf8(server->BaseUrl()));
        Setting("updateCaFile", authority.caFile);
    }

    void Setting(const std::string& key, const std::string& value) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Database().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO GlobalSettings (Key, Value) VALUES(?, ?)",
                                     -1, &insert, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }

    std::string Sets(int version) { return temp.Join("sets/" + std::to_string(version)); }
    std::string Signatures() { return root_ + "/var/lib/VELNOR/Granite/Signatures"; }

    int32_t DatabaseVersion(Client& client) {
        auto info = client.Response<ServiceSystemInfoResponse>(Simple(RK::GetSystemInfo));
        return info ? info->DatabaseVersion : -1;
    }
    // How an update ended: event 24 naming version, or event 27 (the service's own event 24
    // of start-up names the version it loaded).
    EK UpdateEnd(Client& client, int32_t version) {
        EK end = EK::Event29;
        client.EventsUntil(
            [&](const ServiceEvent& e) {
                auto applied = e.ArgumentAs<ServiceUpdateEventArguments>();
                if (e.Kind == EK::UpdateFailed ||
                    (e.Kind == EK::UpdateApplied && applied && applied->DatabaseVersion == version))
                    end = e.Kind;
                return end != EK::Event29;
            },
            std::chrono::minutes(3));
        return end;
    }

    testing_support::TempFolder temp;
    testing_support::LocalAuthority authority{"velnor-service-update"};
    std::unique_ptr<FakeUpdateServer> server;
};

TEST_F(ServiceUpdateTest, APatchChainThroughRequestThreeRaisesTheDatabaseVersion) {
    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(Eventually([&] { return DatabaseVersion(client) == 10; }, std::chrono::seconds(60)));
    ASSERT_TRUE(client.Ask(Simple(RK::ApplyUpdatesNow)).has_value());
    EXPECT_EQ(UpdateEnd(client, 12), EK::UpdateApplied) << ServiceLog();
    EXPECT_EQ(DatabaseVersion(client), 12);
    EXPECT_EQ(Snapshot(Signatures()), Snapshot(Sets(12)));
    for (const char* name : {"Staged", "Previous", "swap.journal", "VelnorUpdate.7z"})
        EXPECT_FALSE(fs::exists(root_ + "/var/lib/VELNOR/Granite/Updates/" + name)) << name;
}

TEST_F(ServiceUpdateTest, ACorruptDiffFailsAndLeavesTheSignatureFolderAsItWas) {
    MakeCorruptPatchPackage(temp.Join("patches/12"), temp.Join("corrupt/12"),
                            temp.Join("packages/corrupt-12.7z"));
    server->SetFile(PackagePath(12), temp.Join("packages/corrupt-12.7z"));

    Client client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(Eventually([&] { return DatabaseVersion(client) == 10; }, std::chrono::seconds(60)));
    const auto before = Snapshot(Signatures());
    // A check first (54), then the apply (3).
    ASSERT_TRUE(client.Ask(Simple(RK::CheckForUpdates)).has_value());
    ASSERT_TRUE(client.Ask(Simple(RK::ApplyUpdatesNow)).has_value());
    EXPECT_EQ(UpdateEnd(client, 12), EK::UpdateFailed) << ServiceLog();
    EXPECT_EQ(Snapshot(Signatures()), before);
    EXPECT_EQ(DatabaseVersion(client), 10);  // and the service still answers
}

}  // namespace
