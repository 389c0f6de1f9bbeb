// A change the service refuses (it answers nothing and changes nothing) returns the control
// to the state read back and shows one message; a change it made shows none.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>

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

}  // namespace
