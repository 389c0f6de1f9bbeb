// A change the service refuses (it answers nothing and changes nothing) returns the control
// to the state read back and shows one message; a change it made shows none. A change of a
// listed kind is judged by the first listing that begins once its read-back went out.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>

#include <optional>

#include "gui/pages/guarded_change.h"
#include "gui/pages/kestrin_page.h"
#include "support/page_bench.h"

namespace {

using namespace Velnor::Gui;
using ui_testing::PumpUntil;

int VisibleMessages() {
    int count = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == kAdministratorNeededName && window->isVisible()) ++count;
    return count;
}

class GuardedChangeTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(bench_.Connect()); }
    void TearDown() override {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == kAdministratorNeededName) window->close();
    }

    // Turns protection off through a guarded change; the switch is what the page shows.
    void TurnProtectionOff(bool& switch_on, int& outcomes, bool& made) {
        switch_on = false;  // the user flipped it
        SendGuardedChange(
            page_, bench_.Context(),
            {ServiceRequest::MakeSimple(ServiceRequestKind::DisableAllProtection),
             ServiceRequest::MakeSimple(ServiceRequestKind::GetSystemInfo),
             [](const ServiceResponse& reply) {
                 auto info = reply.ArgumentAs<ServiceSystemInfoResponse>();
                 return info && !info->ComputerProtection;
             },
             [&switch_on](const ServiceResponse& reply) {
                 switch_on = reply.ArgumentAs<ServiceSystemInfoResponse>()->ComputerProtection;
             },
             [&outcomes, &made](bool applied) {
                 ++outcomes;
                 made = applied;
             }});
    }

    page_testing::PageBench bench_{u"uimain-guarded"};
    KestrinPage page_{bench_.Context(), 9100};
};

TEST_F(GuardedChangeTest, ARefusedChangeRestoresTheControlWithOneMessage) {
    bool first = true, second = true, made = true;
    int outcomes = 0;
    TurnProtectionOff(first, outcomes, made);
    TurnProtectionOff(second, outcomes, made);
    ASSERT_TRUE(PumpUntil([&] { return outcomes == 2; }));
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(made);
    EXPECT_EQ(VisibleMessages(), 1);
    EXPECT_EQ(bench_.Service().Requests(ServiceRequestKind::DisableAllProtection).size(), 2u);
}

TEST_F(GuardedChangeTest, AChangeMadeKeepsTheControlAndShowsNothing) {
    page_testing::InfoScript off;
    off.computer = false;
    bench_.Service().Answer(ServiceRequestKind::GetSystemInfo, page_testing::SystemInfo(off));
    bool on = true, made = false;
    int outcomes = 0;
    TurnProtectionOff(on, outcomes, made);
    ASSERT_TRUE(PumpUntil([&] { return outcomes == 1; }));
    EXPECT_FALSE(on);
    EXPECT_TRUE(made);
    EXPECT_EQ(VisibleMessages(), 0);
}

TEST_F(GuardedChangeTest, AListedChangeIsJudgedByTheListingThatFollowsItsReadBack) {
    struct Case {
        const char* name;
        bool flags_first;           // the list flags its first part
        std::vector<int> listed;    // the ids the answering listing holds
        std::optional<bool> made;
    };
    const Case cases[] = {
        {"the record gone", true, {2}, true},
        {"the record still there", true, {1, 2}, false},
        {"gone, a list without first flags", false, {}, true},
        {"still there, a list without first flags", false, {1}, false},
    };
    const auto listing = [](const std::vector<int>& ids) {
        std::vector<Quarantine> records;
        for (int id : ids) records.push_back(Quarantine{QString::number(id).toStdU16String()});
        return records;
    };
    size_t read_backs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListedChange<Quarantine> change;
        change.Send(page_, {ServiceRequest::MakeSimple(ServiceRequestKind::DeleteAllQuarantine)},
                    ServiceRequest::MakeSimple(ServiceRequestKind::PageQuarantineList),
                    AnyGone<Quarantine, std::u16string>({u"1"}, [](const Quarantine& r) { return r.Id; }));
        // A listing under way before the read-back went out answers nothing.
        EXPECT_EQ(change.PartCame(c.flags_first, false, {}), std::nullopt);
        ++read_backs;
        ASSERT_TRUE(PumpUntil([&] {
            return bench_.Service().Requests(ServiceRequestKind::PageQuarantineList).size() == read_backs;
        }));
        // A listing that began before ends now: it answers nothing either.
        EXPECT_EQ(change.PartCame(false, true, listing({1, 2})), std::nullopt);
        // The listing that answers the read-back: in two parts.
        EXPECT_EQ(change.PartCame(c.flags_first, false, {}), std::nullopt);
        EXPECT_EQ(change.PartCame(false, true, listing(c.listed)), c.made);
        EXPECT_FALSE(change.Waiting());
    }
}

}  // namespace
