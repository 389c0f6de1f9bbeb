// The matching of log transfers to the listings the service sends: by order, each listing
// whole, and never another listing's pages.
#include "pending_requests.h"

#include <gtest/gtest.h>

namespace {

using Velnor::Connector::PendingRequestTable;

ScanLogDetail Detail(int64_t task, std::u16string file) {
    ScanLogDetail detail;
    detail.TaskId = task;
    detail.FileName = std::move(file);
    return detail;
}

ServiceScanLogDetailsEventArgument Page(std::vector<ScanLogDetail> details, bool first, bool last) {
    ServiceScanLogDetailsEventArgument page;
    page.Items = std::move(details);
    page.IsFirstPage = first;
    page.IsLastPage = last;
    return page;
}

std::vector<std::u16string> Files(const PendingRequestTable::Waiter& waiter) {
    std::vector<std::u16string> files;
    if (!waiter->IsCompleted() || !waiter->Result()) return {u"<failed or open>"};
    for (const ScanLogDetail& detail : *waiter->Result()) files.push_back(detail.FileName);
    return files;
}

PendingRequestTable::Waiter Start(PendingRequestTable& table, std::optional<int64_t> task) {
    return table.Start(task, [] { return true; });
}

TEST(PendingRequestTable, ListingsGoToTheirTransfersInOrder) {
    PendingRequestTable table;
    auto first = Start(table, 7);
    auto all = Start(table, std::nullopt);
    auto empty = Start(table, 9);
    table.AddPage(Page({Detail(7, u"/a"), Detail(7, u"/b")}, true, false));
    table.AddPage(Page({Detail(7, u"/c")}, false, false));
    EXPECT_FALSE(first->IsCompleted());
    table.AddPage(Page({}, false, true));
    EXPECT_EQ(Files(first), (std::vector<std::u16string>{u"/a", u"/b", u"/c"}));
    table.AddPage(Page({Detail(7, u"/a"), Detail(8, u"/x")}, true, false));
    table.AddPage(Page({}, false, true));
    EXPECT_EQ(Files(all), (std::vector<std::u16string>{u"/a", u"/x"}));
    table.AddPage(Page({}, true, true));
    EXPECT_EQ(Files(empty), std::vector<std::u16string>{});
    EXPECT_EQ(table.Size(), 0u);
    // A page nobody waits for is let go.
    table.AddPage(Page({Detail(7, u"/late")}, true, true));
    EXPECT_EQ(table.Size(), 0u);
}

TEST(PendingRequestTable, ListingsThatDoNotComeWholeFailTheirTransferOnly) {
    struct Case {
        const char* what;
        std::vector<ServiceScanLogDetailsEventArgument> pages;
        bool firstFails;
    } cases[] = {
        // Cut short: the next listing's first page ends it.
        {"cut",
         {Page({Detail(7, u"/a")}, true, false), Page({Detail(9, u"/n")}, true, false),
          Page({}, false, true)},
         true},
        // Never came: the next listing names another task.
        {"missing", {Page({Detail(9, u"/n")}, true, false), Page({}, false, true)}, true},
    };
    for (const Case& c : cases) {
        PendingRequestTable table;
        auto first = Start(table, 7);
        auto second = Start(table, 9);
        for (const auto& page : c.pages) table.AddPage(page);
        ASSERT_TRUE(first->IsCompleted()) << c.what;
        EXPECT_EQ(!first->Result(), c.firstFails) << c.what;
        EXPECT_EQ(Files(second), std::vector<std::u16string>{u"/n"}) << c.what;
        EXPECT_EQ(table.Size(), 0u) << c.what;
    }

    // A caller that gave up keeps its place: its listing is dropped, the next goes on.
    PendingRequestTable table;
    auto gaveUp = Start(table, std::nullopt);
    auto next = Start(table, std::nullopt);
    table.Abandon(gaveUp);
    table.AddPage(Page({Detail(1, u"/mine-not")}, true, true));
    EXPECT_FALSE(gaveUp->IsCompleted());
    table.AddPage(Page({Detail(2, u"/next")}, true, true));
    EXPECT_EQ(Files(next), std::vector<std::u16string>{u"/next"});

    // A request that never went out, and a broken connection, fail their transfers.
    auto unsent = table.Start(7, [] { return false; });
    ASSERT_TRUE(unsent->IsCompleted());
    EXPECT_FALSE(unsent->Result());
    auto broken = Start(table, 7);
    table.FailAll();
    ASSERT_TRUE(broken->IsCompleted());
    EXPECT_FALSE(broken->Result());
    EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
