// The pages that show the service's data while the service is away, against a scripted
// service that stops and comes back: each says that it is not connected where its data
// would be, shows none of the data, offers none of its actions and asks for nothing; once
// the service is back each asks for its data once, and shows it.
#include <QLabel>
#include <QTableWidget>

#include "gui/pages/analysis_page.h"
#include "gui/pages/exclusions_page.h"
#include "gui/pages/quarantine_page.h"
#include "gui/pages/timer_page.h"
#include "gui/pages/update_page.h"
#include "gui/pages/web_threats_page.h"
#include "manage_fixture.h"

namespace {

using namespace Velnor::Gui;
using ui_testing::PumpUntil;

class ServiceAwayTest : public manage_test::ManagePageTest {
  protected:
    void Leave() {
        service_->Stop();
        ASSERT_TRUE(PumpUntil([&] { return !Context().IsReported(); }));
    }
    void Return() {
        service_->Restart();
        ASSERT_TRUE(PumpUntil([&] { return Context().IsReported(); }, std::chrono::seconds(20)));
        ASSERT_TRUE(service_->WaitForEventClients(1));
    }
};

// One page: how it is made, the request that asks for its data, its controls that act
// through the service, and its list (none for the update page).
struct PageCase {
    const char* name;
    std::function<std::unique_ptr<KestrinPage>()> make;
    ServiceRequestKind asks;
    std::vector<const char*> acting;
};

TEST_F(ServiceAwayTest, PagesSayItIsAwayShowNothingOfItsAndAskAgainOnceItIsBack) {
    const auto make = [this](auto* type) {
        using Page = std::remove_pointer_t<decltype(type)>;
        return [this]() -> std::unique_ptr<KestrinPage> { return MakePage<Page>(); };
    };
    const std::vector<PageCase> cases = {
        {"quarantine", make((QuarantinePage*)nullptr), ServiceRequestKind::PageQuarantineList, {"1133"}},
        {"exclusions", make((ExclusionsPage*)nullptr), ServiceRequestKind::PageWhiteList, {"1088", "1141", "1092"}},
        {"scheduled tasks", make((TimerPage*)nullptr), ServiceRequestKind::GetScheduledScans, {"1182", "1199", "1184"}},
        {"web threats", make((WebThreatsPage*)nullptr), ServiceRequestKind::PageWebThreats, {"1318", "1319"}},
        {"analysis", make((AnalysisPage*)nullptr), ServiceRequestKind::PageAnalysisList, {"1023"}},
        {"update", make((UpdatePage*)nullptr), ServiceRequestKind::CheckForUpdates, {"311"}},
    };
    std::vector<std::unique_ptr<KestrinPage>> pages;
    for (const PageCase& page : cases) {
        pages.push_back(page.make());
        Sent(page.asks, 1);
    }
    const auto acting_enabled = [&](size_t i) {
        int enabled = 0;
        for (const char* id : cases[i].acting) {
            auto* control = pages[i]->findChild<QWidget*>(id);
            EXPECT_NE(control, nullptr) << cases[i].name << " " << id;
            enabled += control && control->isEnabled();
        }
        return enabled;
    };

    Leave();
    // A page shown while the service is away asks for nothing either.
    pages.push_back(MakePage<ExclusionsPage>());
    for (size_t i = 0; i < pages.size(); ++i) {
        const size_t c = i < cases.size() ? i : 1;
        SCOPED_TRACE(cases[c].name);
        if (auto* notice = pages[i]->AwayNotice()) {
            EXPECT_TRUE(notice->isVisible());
            EXPECT_EQ(notice->text(), Text(kNotConnectedText));
        }
        if (auto* list = pages[i]->findChild<QTableWidget*>()) EXPECT_EQ(list->rowCount(), 0);
        if (c < cases.size()) EXPECT_EQ(acting_enabled(c), 0);
    }
    EXPECT_FALSE(static_cast<QuarantinePage*>(pages[0].get())->IsProcessing());
    EXPECT_FALSE(static_cast<WebThreatsPage*>(pages[3].get())->IsProcessing());
    auto* update = static_cast<UpdatePage*>(pages[5].get());
    EXPECT_EQ(update->StatusLine()->Text(), Text(kNotConnectedText));
    EXPECT_EQ(update->ProgramVersionText(), "");
    EXPECT_EQ(update->DatabaseVersionText(), "");
    EXPECT_EQ(update->DateText()->Text(), "");
    EXPECT_EQ(update->Accent(), 0u);

    std::vector<size_t> before;
    for (const PageCase& page : cases) before.push_back(service_->Requests(page.asks).size());
    Return();
    // Each shown page asks once (the exclusions twice: two pages; an update check also comes
    // with every new connection), and nothing sent while the service was away arrives late.
    std::vector<size_t> expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        expected.push_back(before[i] + (i == 1 ? 2 : 1) + (cases[i].asks == ServiceRequestKind::CheckForUpdates));
        Sent(cases[i].asks, expected[i]);
        EXPECT_EQ(acting_enabled(i), int(cases[i].acting.size())) << cases[i].name;
        if (auto* notice = pages[i]->AwayNotice()) EXPECT_FALSE(notice->isVisible()) << cases[i].name;
    }
    Flush(*pages[0]);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(service_->Requests(cases[i].asks).size(), expected[i]) << cases[i].name;
    EXPECT_EQ(update->StatusLine()->Text(), Text(454));
    EXPECT_EQ(update->ProgramVersionText(), "4100");
    EXPECT_FALSE(update->DateText()->Text().isEmpty());

    // The listing that answers shows again.
    ServiceGetWhiteListEventArgument white;
    WhiteListData entry;
    entry.Id = 1;
    entry.FileName = u"/srv/kept";
    white.Items.push_back(entry);
    white.IsLastPage = true;
    Play({ServiceEvent::MakeWhiteList(white)});
    EXPECT_EQ(static_cast<ExclusionsPage*>(pages[1].get())->List()->rowCount(), 1);
}

}  // namespace
