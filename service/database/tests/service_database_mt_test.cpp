// Eight threads use one ServiceDatabase at once: every operation runs whole, upserts never
// interleave, and nothing waits for ever.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/database_fixture.h"

namespace {

using database_test::DatabaseTest;
using ServiceDatabaseMtTest = DatabaseTest;

TEST_F(ServiceDatabaseMtTest, EightThreadsRunOperationsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            std::u16string own = u"key" + std::u16string(1, static_cast<char16_t>(u'a' + t));
            for (int i = 0; i < kRounds; ++i) {
                db().SetGlobalSetting(u"shared", own);
                db().SetGlobalSetting(own, std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
                db().InsertSuspiciousFile({0, own, u"/f", u"m"});
                (void)db().GetGlobalSettings();
                (void)db().GetSuspiciousFileByHash(own);
                // A unit of several writes under one hold of the lock.
                Velnor::Database::ServiceDatabase::WriteUnit unit(db());
                Velnor::Database::ServiceDatabase::SaveGlobalSetting(unit.GetConnection(),
                                                                     own + u"-unit", own);
                db().SetVersion(
                    Velnor::Database::kSchemaVersion);  // re-enters the lock its thread holds
                ScanLogDetail detail{};
                detail.TaskId = t;
                Velnor::Database::ServiceDatabase::InsertScanLogDetail(detail, 0,
                                                                       unit.GetConnection());
            }
            for (int i = 0; i < kRounds; ++i) {
                // Every thread upserts the same task: its row is made once.
                ScanLog log{};
                log.TaskId = 500;
                log.ScannedObjectsCount = i;
                db().StoreScanLog(log);
                (void)db().GetScanLogDetailsByTask(t, 0);
                (void)db().GetScanLogByTaskId(500);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::vector<Velnor::Database::GlobalSetting> settings = db().GetGlobalSettings();
    int shared = 0;
    for (const Velnor::Database::GlobalSetting& s : settings) shared += s.Key == u"shared";
    EXPECT_EQ(shared, 1);
    EXPECT_EQ(settings.size(), 1u + 2u * kThreads);
    EXPECT_EQ(Raw().ExecuteScalarInt32(u"SELECT COUNT(*) FROM SuspiciousFiles"),
              kThreads * kRounds);
    EXPECT_EQ(Raw().ExecuteScalarInt32(u"SELECT COUNT(*) FROM Settings"), 1);
    EXPECT_EQ(Raw().ExecuteScalarInt32(u"SELECT COUNT(*) FROM ScanLogs WHERE TaskId=500"), 1);
    EXPECT_EQ(db().GetScanLogDetailsPage(-1).size(), std::size_t{kThreads * kRounds});
}

}  // namespace
