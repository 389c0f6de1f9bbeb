#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "support/dispatcher_fixture.h"

namespace {

using namespace dispatcher_fixture;

// Clients at once on every kind of shared state the dispatcher keeps: switches and their
// timers, options, the task registry and the test worker's progress writes, the list
// publishers and the exclusion list.
TEST_F(DispatcherTest, ClientsAtOnceLeaveConsistentState) {
    const int64_t task = Scan(RK::QuickScan);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int64_t step = 0; !done; ++step) {
            Parts().scans.UpdateProgress(task, u"/file", {step, 0, step, 100});
            (void)Tasks().IsTaskPaused(task);
            (void)Tasks().IsStopRequested(task);
        }
    });
    ServiceMaxFileSizeToBeScanned size;
    size.MaxFileSizeToBeScanned = 4096;
    ServiceFileTypesToBeScanned types;
    types.FileTypesToBeScanned = u"exe|dll";
    ServiceGetLastScanValuesRequest values;
    values.TaskId = task;
    ServiceWhiteListData exclusions;
    WhiteListData entry;
    entry.FileName = u"/nonexistent";
    exclusions.Items = {entry};
    const SerializedObject requests[] = {
        TimedDisable(0, 1),
        TimedDisable(60, 2),
        TimedDisable(0, 3),
        ServiceRequest::MakeSimple(RK::EnableAllProtectionNotify),
        ServiceRequest::MakeSimple(RK::DisableNotificationsNotify),
        ServiceRequest::MakeSimple(RK::PageQuarantineList),
        ServiceRequest::MakeSimple(RK::PageScanLogs),
        ServiceRequest::MakeSimple(RK::PageWhiteList),
        ServiceRequest::Make<RK::AddWhiteListEntries>(exclusions),
        ServiceRequest::Make<RK::SetMaxFileSizeToBeScanned>(size),
        ServiceRequest::Make<RK::SetFileTypesToBeScanned>(types),
        ServiceRequest::MakeSimple(RK::GetFileTypesToBeScanned),
        ServiceRequest::MakeSimple(RK::GetSystemInfo),
        ServiceRequest::Make<RK::GetLastScanValues>(values),
        Manage(RK::PauseResumeScanTask, task, true),
        Manage(RK::PauseResumeScanTask, task, false),
    };
    constexpr int kClients = 8;
    constexpr int kRounds = 10;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int round = 0; round < kRounds; ++round) {
                for (size_t i = 0; i < std::size(requests); ++i) {
                    Ask(requests[(i + c) % std::size(requests)]);
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    done = true;
    worker.join();

    Ask(ServiceRequest::MakeSimple(RK::EnableAllProtection));
    Parts().switches.Drain();  // the woken timers have turned their switches on
    EXPECT_TRUE(AllSwitchesOn());
    EXPECT_FALSE(Tasks().IsTaskPaused(task));  // as many resumes as pauses
    EXPECT_EQ(Db().GetWhiteList().size(), 1u);  // the same path, stored once however often
    auto answer = Response<ServiceFileTypesToBeScanned>(
        ServiceRequest::MakeSimple(RK::GetFileTypesToBeScanned));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->FileTypesToBeScanned, u"EXE|DLL");
}

}  // namespace

namespace {

// Clients paging the details of their own tasks at once, and one paging all details: each
// gets one whole listing per request, of its own rows only, while quarantine changes halt
// and restart another list beside them.
TEST_F(DispatcherTest, ClientsPagingAtOnceEachGetTheirOwnListings) {
    constexpr int kRounds = 40;
    constexpr int64_t kTasks = 3;
    {
        Velnor::Database::ServiceDatabase::WriteUnit unit(Db());
        for (int64_t task = 1; task <= kTasks; ++task) {
            for (int64_t row = 0; row < task + 3; ++row) {
                ScanLogDetail detail;
                detail.TaskId = task;
                detail.FileName = u"/" + platform::FromUtf8(std::to_string(task));
                Velnor::Database::ServiceDatabase::InsertScanLogDetail(detail, 0,
                                                                       unit.GetConnection());
            }
        }
    }
    // The clients' user started the tasks: an ordinary user lists its own.
    for (int64_t task = 1; task <= kTasks; ++task) Db().SetTaskOwner(task, 1000);
    auto client = [](int64_t n) {
        return Kestrin::PeerCredentials{10, 1000, 1000, 100 + uint64_t(n)};
    };
    std::vector<std::thread> pagers;
    for (int64_t task = 0; task <= kTasks; ++task) {
        pagers.emplace_back([&, task] {
            ServiceGetScanLogDetailsRequest request;
            request.TaskId = task;
            for (int round = 0; round < kRounds; ++round) {
                Ask(task == 0 ? ServiceRequest::MakeSimple(RK::PageAllScanLogDetails)
                              : ServiceRequest::Make<RK::PageScanLogDetails>(request),
                    client(task));
            }
        });
    }
    pagers.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
            Ask(ServiceRequest::MakeSimple(RK::PageQuarantineList), client(9));
            Ask(ServiceRequest::MakeSimple(RK::DeleteAllQuarantine), client(9));
        }
    });
    for (std::thread& pager : pagers) pager.join();
    Parts().lists.Drain();
    const auto clients = events_->Clients();  // before Take forgets them
    auto listings = DetailListings(TakeEvents(), clients);
    std::vector<std::u16string> all;
    for (int64_t task = 1; task <= kTasks; ++task) {
        const std::vector<std::u16string> own(task + 3,
                                              u"/" + platform::FromUtf8(std::to_string(task)));
        all.insert(all.end(), own.begin(), own.end());
        EXPECT_EQ(listings[client(task).Client],
                  std::vector<std::vector<std::u16string>>(kRounds, own))
            << task;
    }
    EXPECT_EQ(listings[client(0).Client], std::vector<std::vector<std::u16string>>(kRounds, all));
}

}  // namespace
