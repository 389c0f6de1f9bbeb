// The update page against a scripted service: the versions it reports, the states of the
// update events, and the one button that starts an update or stops a download.
#include "gui/pages/update_page.h"
#include "manage_fixture.h"

namespace {

using Velnor::Gui::UpdatePage;

class UpdatePageTest : public manage_test::ManagePageTest {};

TEST_F(UpdatePageTest, VersionsStatesAndTheButton) {
    auto page = MakePage<UpdatePage>();
    Sent(ServiceRequestKind::CheckForUpdates, 1);
    // The versions of the service's system information (the bench reports 4100 and 77).
    EXPECT_EQ(page->ProgramVersionText(), "4100");
    EXPECT_EQ(page->DatabaseVersionText(), "77");
    // The date of the signature set the service loaded, from the same information.
    EXPECT_EQ(page->DateText()->Text(), Kestrin::UI::FormatLocalDateTime(1765584000));
    EXPECT_EQ(page->Accent(), 0u);  // no icon before the first event

    page->OnUpdate();
    page->OnUpdate();  // still no progress: a second start
    Sent(ServiceRequestKind::ApplyUpdatesNow, 2);
    EXPECT_EQ(page->StatusLine()->Text(), Text(112));

    ServiceUpdateProgressArgument progress;
    progress.Percent = -4;
    Play({ServiceEvent::MakeUpdateProgress(progress)});
    EXPECT_EQ(page->ShownState(), UpdatePage::kUpdating);
    EXPECT_EQ(page->Progress(), 0u);
    progress.Percent = 40;
    Play({ServiceEvent::MakeUpdateProgress(progress)});
    EXPECT_EQ(page->Progress(), 40u);
    page->OnUpdate();  // running: stops the download
    Sent(ServiceRequestKind::StopUpdateDownload, 1);

    ServiceUpdateEventArguments applied;
    applied.ProgramVersion = 4101;
    applied.DatabaseVersion = 78;
    applied.DatabaseDate = 1772872205;
    Play({ServiceEvent::Make<ServiceEventKind::UpdateApplied>(applied)});
    EXPECT_EQ(page->ShownState(), UpdatePage::kUpToDate);
    EXPECT_EQ(page->Progress(), 0u);
    EXPECT_EQ(page->ProgramVersionText(), "4101");
    EXPECT_EQ(page->DatabaseVersionText(), "78");
    EXPECT_EQ(page->Accent(), 0xFF75B243u);
    EXPECT_FALSE(page->DateText()->Text().isEmpty());
    QImage image = page_testing::Render(page.get());
    EXPECT_TRUE(page_testing::SaveScreenshot(image, "update-page"));
    EXPECT_EQ(page_testing::ColourAt(image, 300, 150), 0xFFF3F3F4u);  // the version band
    EXPECT_EQ(page_testing::ColourAt(image, 425, 79), 0xFFF3F3F4u);   // the ring's track

    const std::pair<ServiceEventKind, int> states[] = {
        {ServiceEventKind::UpdateFailed, UpdatePage::kFailed},
        {ServiceEventKind::NoUpdate, UpdatePage::kNoUpdate},
        {ServiceEventKind::Event29, UpdatePage::kStopped},
        {ServiceEventKind::UpdateAvailable, UpdatePage::kUpdateNeeded},
        {ServiceEventKind::UpdatesNotSetUp, UpdatePage::kNotSetUp}};
    for (const auto& [kind, state] : states) {
        Play({ServiceEvent::MakeSimple(kind)});
        EXPECT_EQ(page->ShownState(), state);
    }
    EXPECT_TRUE(Context().State().UpdateAvailable);
    EXPECT_EQ(page->StatusLine()->text_colour, 0xFFED1C24u);
    // Without an update server the page says so instead of checking for good.
    EXPECT_EQ(page->StatusLine()->Text(), Text(9018));
}

}  // namespace
