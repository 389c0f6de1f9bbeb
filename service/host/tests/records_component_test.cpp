// Exclusions and the lists they are published in, through the handler table.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "support/dispatcher_fixture.h"

namespace {

using namespace dispatcher_fixture;

TEST_F(DispatcherTest, ExclusionsStoreFoldersWithTheirSeparatorOnceAndPageByFive) {
    const std::string folder = root_ + "/folder";
    std::filesystem::create_directories(folder);
    ServiceWhiteListData request;
    for (const std::string& name : {folder, folder + "/", root_ + "/missing-file"}) {
        WhiteListData entry;
        entry.FileName = platform::FromUtf8(name);
        request.Items.push_back(entry);
    }
    request.RefreshList = true;
    Ask(ServiceRequest::Make<RK::AddWhiteListEntries>(request));
    // The folder named with and without its separator is one exclusion.
    std::vector<WhiteListData> stored = Db().GetWhiteList();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].FileName, platform::FromUtf8(folder + "/"));
    EXPECT_TRUE(stored[1].MD5Hash.empty());
    // Each stored addition was handed on to the scans' list.
    EXPECT_EQ(protection_->exclusionsChanged, 2);
    std::vector<ServiceEvent> pages = TakeEvents();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].ArgumentAs<ServiceGetWhiteListEventArgument>()->IsLastPage);

    // Paths that are not one exact absolute path are refused, the request with them.
    for (const std::u16string& bad : {std::u16string(u""), std::u16string(u"/"),
                                      std::u16string(u"../../etc/shadow"),
                                      std::u16string(u"/etc/../etc/shadow"),
                                      std::u16string(u"/etc//shadow")}) {
        ServiceWhiteListData refused;
        refused.Items.resize(1);
        refused.Items[0].FileName = bad;
        Ask(ServiceRequest::Make<RK::AddWhiteListEntries>(refused));
        EXPECT_EQ(Db().GetWhiteList().size(), 2u) << platform::ToUtf8(bad);
    }

    request.Items.clear();
    request.RefreshList = false;
    for (int i = 0; i < 5; ++i) {
        WhiteListData entry;
        entry.FileName = platform::FromUtf8(root_ + "/file-" + std::to_string(i));
        request.Items.push_back(entry);
    }
    for (int i = 0; i < 2; ++i) Ask(ServiceRequest::Make<RK::AddWhiteListEntries>(request));
    EXPECT_TRUE(TakeEvents().empty());
    Ask(ServiceRequest::MakeSimple(RK::PageWhiteList));
    std::vector<ServiceEvent> seven = TakeEvents();
    ASSERT_EQ(seven.size(), 2u);
    auto first = seven[0].ArgumentAs<ServiceGetWhiteListEventArgument>();
    auto last = seven[1].ArgumentAs<ServiceGetWhiteListEventArgument>();
    EXPECT_EQ(first->Items.size(), 5u);
    EXPECT_FALSE(first->IsLastPage);
    EXPECT_EQ(last->Items.size(), 2u);
    EXPECT_TRUE(last->IsLastPage);

    // Removing one by its identifier sends the list again.
    ServiceDoActionsWithIdRequest remove;
    remove.Id = stored[0].Id;
    Ask(ServiceRequest::Make<RK::WhiteListEntryAction>(remove));
    EXPECT_EQ(Db().GetWhiteList().size(), 6u);
    EXPECT_EQ(protection_->exclusionsChanged, 8);
    EXPECT_EQ(TakeEvents().size(), 2u);

    // An empty analysis list closes with the first-page flag clear.
    Ask(ServiceRequest::MakeSimple(RK::PageAnalysisList));
    std::vector<ServiceEvent> analysis = TakeEvents();
    ASSERT_EQ(analysis.size(), 1u);
    auto page = analysis[0].ArgumentAs<ServiceAnalysisEventArguments>();
    EXPECT_TRUE(page->IsLastPage);
    EXPECT_FALSE(page->IsFirstPage);
}

// Request 40 stores an administrator's row; a file row the service read no content of (the
// engine's hash is not loaded here) keeps no size. The listing (request 43) names a restore's
// row by a way of adding of its own, and shows a user who is neither root nor an
// administrator only the rows of files and folders it could read itself.
TEST_F(DispatcherTest, ExclusionListingsSayWhichRowsAreRestoresAndHideUnreadableOnes) {
    if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
    ::chmod(root_.c_str(), 0755);
    const auto make = [&](const std::string& name, mode_t mode, bool folder) {
        const std::string path = root_ + "/" + name;
        if (folder) {
            std::filesystem::create_directory(path);
        } else {
            std::ofstream(path) << "abc";
        }
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string open = make("open.txt", 0644, false);
    const std::string secret = make("secret.txt", 0600, false);
    const std::string shared = make("shared", 0755, true);
    const std::string closed = make("closed", 0700, true);
    std::filesystem::create_symlink(open, root_ + "/link");

    ServiceWhiteListData add;
    for (const std::string& name :
         {open, secret, shared, closed, root_ + "/link", root_ + "/missing"}) {
        WhiteListData entry;
        entry.FileName = platform::FromUtf8(name);
        entry.Size = 999;  // the client's figure
        entry.WayOfAdding = name == secret ? kWayOfAddingRestored : 2;
        add.Items.push_back(entry);
    }
    Ask(ServiceRequest::Make<RK::AddWhiteListEntries>(add));
    const std::vector<WhiteListData> stored = Db().GetWhiteList();
    ASSERT_EQ(stored.size(), 6u);
    for (const WhiteListData& row : stored) {
        EXPECT_EQ(row.Kind, kExclusionOfPath) << platform::ToUtf8(row.FileName);
        // A folder keeps the size its client gave.
        EXPECT_EQ(row.Size, row.FileName.back() == u'/' ? 999 : 0) << platform::ToUtf8(row.FileName);
    }
    // A restore's row of a file everyone may read.
    WhiteListData restored = stored[0];
    restored.FileName = platform::FromUtf8(make("restored.bin", 0644, false));
    restored.WayOfAdding = 2;
    restored.Kind = kExclusionOfRestoredFile;
    Db().AddWhiteListEntry(restored);

    const auto listing = [&](const Kestrin::PeerCredentials& peer) {
        Ask(ServiceRequest::MakeSimple(RK::PageWhiteList), peer);
        std::map<std::string, int32_t> rows;  // name -> way of adding shown
        for (const ServiceEvent& event : TakeEvents()) {
            auto page = event.ArgumentAs<ServiceGetWhiteListEventArgument>();
            if (!page) continue;
            for (const WhiteListData& row : page->Items)
                rows[platform::ToUtf8(row.FileName).substr(root_.size())] = row.WayOfAdding;
        }
        return rows;
    };
    const std::map<std::string, int32_t> all = {
        {"/open.txt", 2},   {"/secret.txt", 3}, {"/shared/", 2}, {"/closed/", 2},
        {"/link", 2},       {"/missing", 2},    {"/restored.bin", kWayOfAddingRestored}};
    EXPECT_EQ(listing(kRoot), all);
    const Kestrin::PeerCredentials user{10, 65534, 65534, 0xC};
    EXPECT_EQ(listing(user), (std::map<std::string, int32_t>{
                                 {"/open.txt", 2},
                                 {"/shared/", 2},
                                 {"/restored.bin", kWayOfAddingRestored}}));
}

TEST_F(DispatcherTest, QuarantineListRunsPageBySevenRowsAndWakesCoalesce) {
    std::vector<Quarantine> rows(7);
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].Id = u"id-" + platform::FromUtf8(std::to_string(i));
        rows[i].Name = u"/tmp/file";
    }
    Db().AddQuarantineEntries(rows);
    Ask(ServiceRequest::MakeSimple(RK::PageQuarantineList));
    Parts().lists.Drain();
    std::vector<ServiceEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 3u);
    struct Expected {
        size_t rows;
        bool first, last;
    };
    const Expected expected[] = {{5, true, false}, {2, false, false}, {0, false, true}};
    for (size_t i = 0; i < 3; ++i) {
        auto page = events[i].ArgumentAs<ServiceQuarantineEventArgument>();
        ASSERT_TRUE(page);
        EXPECT_EQ(page->Items.size(), expected[i].rows);
        EXPECT_EQ(page->IsFirstPage, expected[i].first);
        EXPECT_EQ(page->IsLastPage, expected[i].last);
    }

    // An empty web-threat log after request 106: one closing page, first and last.
    Ask(ServiceRequest::MakeSimple(RK::DeleteAllWebThreatLogEntries));
    Parts().lists.Drain();
    std::vector<ServiceEvent> web = TakeEvents();
    ASSERT_EQ(web.size(), 1u);
    auto closing = web[0].ArgumentAs<ServiceWebThreatsEventArgument>();
    EXPECT_TRUE(closing->IsFirstPage && closing->IsLastPage);
}

}  // namespace

namespace {

// Each listing goes to the client that asked alone, whole, and one client's details
// listings (of one task, of all) follow each other in the order asked.
TEST_F(DispatcherTest, ListingsGoToTheClientThatAskedWholeAndInOrder) {
    {
        Velnor::Database::ServiceDatabase::WriteUnit unit(Db());
        for (int64_t task : {1, 1, 1, 1, 2, 2}) {
            ScanLogDetail detail;
            detail.TaskId = task;
            detail.FileName = u"/task-" + platform::FromUtf8(std::to_string(task));
            Velnor::Database::ServiceDatabase::InsertScanLogDetail(detail, 0, unit.GetConnection());
        }
    }
    // The clients' user started both tasks: an ordinary user lists its own.
    Db().SetTaskOwner(1, 1000);
    Db().SetTaskOwner(2, 1000);
    const Kestrin::PeerCredentials a{10, 1000, 1000, 0xA}, b{10, 1000, 1000, 0xB};
    ServiceGetScanLogDetailsRequest one, two;
    one.TaskId = 1;
    two.TaskId = 2;
    Ask(ServiceRequest::Make<RK::PageScanLogDetails>(one), a);
    Ask(ServiceRequest::Make<RK::PageScanLogDetails>(two), b);
    Ask(ServiceRequest::MakeSimple(RK::PageAllScanLogDetails), a);
    Ask(ServiceRequest::MakeSimple(RK::PageWhiteList), b);
    Parts().lists.Drain();
    const auto clients = events_->Clients();
    const std::vector<ServiceEvent> events = TakeEvents();
    auto listings = DetailListings(events, clients);
    using Files = std::vector<std::u16string>;
    const Files ones(4, u"/task-1"), twos(2, u"/task-2");
    Files all = ones;
    all.insert(all.end(), twos.begin(), twos.end());
    EXPECT_EQ(listings[0xA], (std::vector<Files>{ones, all}));
    EXPECT_EQ(listings[0xB], (std::vector<Files>{twos}));
    // The exclusion list went to the client that asked for it.
    size_t whiteLists = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].Kind != EK::WhiteListPage) continue;
        ++whiteLists;
        EXPECT_EQ(clients[i]->Client, 0xBu);
    }
    EXPECT_EQ(whiteLists, 1u);
}

// A listing whose client takes its pages slowly holds no other client's.
TEST_F(DispatcherTest, ASlowListingHoldsNoOtherClients) {
    {
        Velnor::Database::ServiceDatabase::WriteUnit unit(Db());
        ScanLogDetail detail;
        detail.TaskId = 4;
        detail.FileName = u"/four";
        Velnor::Database::ServiceDatabase::InsertScanLogDetail(detail, 0, unit.GetConnection());
    }
    Db().SetTaskOwner(4, 1000);
    const Kestrin::PeerCredentials slow{10, 1000, 1000, 0x51}, quick{10, 1000, 1000, 0x52};
    events_->Hold(slow.Client);
    ServiceGetScanLogDetailsRequest four;
    four.TaskId = 4;
    Ask(ServiceRequest::Make<RK::PageScanLogDetails>(four), slow);
    Ask(ServiceRequest::MakeSimple(RK::PageAllScanLogDetails), slow);
    Ask(ServiceRequest::Make<RK::PageScanLogDetails>(four), quick);
    Ask(ServiceRequest::MakeSimple(RK::PageAllScanLogDetails), quick);
    // The quick client's two listings (a page and the closing one each) come whole while
    // the slow one's wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (events_->CountFor(quick.Client) < 4 && std::chrono::steady_clock::now() < deadline) {
        events_->Kinds(events_->Kinds().size() + 1);
    }
    EXPECT_EQ(events_->CountFor(quick.Client), 4u);
    EXPECT_EQ(events_->CountFor(slow.Client), 0u);
    events_->Hold(0);
    Parts().lists.Drain();
    EXPECT_EQ(events_->CountFor(slow.Client), 4u);
}

}  // namespace
