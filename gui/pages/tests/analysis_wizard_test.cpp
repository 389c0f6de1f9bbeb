// The analysis submission wizard against a scripted service: each run of the table drives
// the wizard as a user would and checks the wizard buttons on the way and the submission
// that Finish sends (request 33); a cancelled run sends nothing.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <optional>

#include "gui/pages/analysis_page.h"
#include "gui/pages/analysis_wizard.h"
#include "manage_fixture.h"

namespace {

using Velnor::Gui::AnalysisPage;
using Velnor::Gui::AnalysisWizard;
using W = AnalysisWizard;

constexpr int kEntryReady = W::kNext | W::kCancel;
constexpr int kEntryEmpty = W::kCancel;
constexpr int kReady = W::kBack | W::kFinish | W::kCancel;
constexpr int kIncomplete = W::kBack | W::kCancel;

Quarantine QuarantinedFile() {
    Quarantine record;
    record.Id = u"5f0c1a2e-0000-4000-8000-000000000001";
    record.Name = u"/home/user/Downloads/invoice.pdf.exe";
    record.Reason = u"Test.Trojan.Sample";
    return record;
}

QComboBox* Problems(AnalysisWizard& wizard) {
    return qobject_cast<QComboBox*>(wizard.Control(1016));
}

QString BoxText(AnalysisWizard& wizard, int id) {
    QWidget* box = wizard.Control(id);
    if (auto* lines = qobject_cast<QPlainTextEdit*>(box)) return lines->toPlainText();
    if (auto* line = qobject_cast<QLineEdit*>(box)) return line->text();
    return "<none>";
}

struct WizardRun {
    const char* name;
    std::optional<Quarantine> quarantined;
    // Files the file dialog answers with, one list per use (empty: cancelled).
    std::vector<QStringList> chosen_files;
    // Drives the wizard up to (not including) Finish or Cancel; false to cancel.
    std::function<bool(AnalysisWizard&)> drive;
    // Checks the submission sent; unused for a cancelled run.
    std::function<void(const ServiceSendToAnalysisRequest&)> check;
};

class AnalysisWizardTest : public manage_test::ManagePageTest {};

TEST_F(AnalysisWizardTest, RunsSendWhatWasTypedOrNothing) {
    const std::vector<WizardRun> runs = {
        {"quarantined file: kind fixed, file given, Next at once",
         QuarantinedFile(),
         {},
         [](AnalysisWizard& w) {
             EXPECT_FALSE(w.KindList()->isEnabled());
             EXPECT_FALSE(w.BrowseButton()->isEnabled());
             EXPECT_FALSE(w.FileBox()->isEnabled());
             EXPECT_EQ(w.KindList()->currentIndex(), 0);
             EXPECT_EQ(w.FileBox()->text(), "/home/user/Downloads/invoice.pdf.exe");
             EXPECT_EQ(w.EnabledButtons(), kEntryReady);
             EXPECT_TRUE(w.Next());
             EXPECT_EQ(w.CurrentPage(), W::kSuspectedFile);
             EXPECT_EQ(w.EnabledButtons(), kIncomplete);  // the symptoms are required
             EXPECT_FALSE(w.Finish());
             w.Type(1014, "Opens a window, then the fan spins up");
             EXPECT_EQ(w.EnabledButtons(), kReady);
             return true;
         },
         [](const ServiceSendToAnalysisRequest& r) {
             EXPECT_EQ(r.AnalysisType, 1);
             EXPECT_EQ(r.FileName, u"/home/user/Downloads/invoice.pdf.exe");
             EXPECT_TRUE(r.IsQuarantineItem);
             EXPECT_EQ(r.Symptoms, u"Opens a window, then the fan spins up");
             EXPECT_EQ(r.Id, u"");
             EXPECT_EQ(r.WebSiteType, 0);
         }},
        {"suspected file: one file, every box and the address sent as typed",
         std::nullopt,
         {{}, {"/srv/samples/dropper.bin"}},
         [](AnalysisWizard& w) {
             EXPECT_TRUE(w.KindList()->isEnabled());
             EXPECT_EQ(w.EnabledButtons(), kEntryEmpty);
             w.OnChooseFile();  // cancelled: still no file
             EXPECT_EQ(w.FileBox()->text(), "");
             EXPECT_EQ(w.EnabledButtons(), kEntryEmpty);
             w.OnChooseFile();
             EXPECT_EQ(w.FileBox()->text(), "/srv/samples/dropper.bin");
             EXPECT_EQ(w.EnabledButtons(), kEntryReady);
             w.EmailBox()->setText("<b>me</b>@example.test");
             EXPECT_TRUE(w.Next());
             w.Type(1014, "slow");
             w.Type(1013, "http://downloads.example.test/");
             w.Type(1012, "line 1\nline 2");
             return true;
         },
         [](const ServiceSendToAnalysisRequest& r) {
             EXPECT_EQ(r.AnalysisType, 1);
             EXPECT_EQ(r.FileName, u"/srv/samples/dropper.bin");
             EXPECT_EQ(r.Email, u"<b>me</b>@example.test");
             EXPECT_EQ(r.Symptoms, u"slow");
             EXPECT_EQ(r.Source, u"http://downloads.example.test/");
             EXPECT_EQ(r.Description, u"line 1\nline 2");
             EXPECT_FALSE(r.IsQuarantineItem);
         }},
        {"site: the notes survive Back and Next, the problem starts on its first line again",
         std::nullopt,
         {{"/srv/samples/a.bin"}},
         [](AnalysisWizard& w) {
             w.OnChooseFile();
             EXPECT_EQ(w.EnabledButtons(), kEntryReady);
             w.KindList()->setCurrentIndex(1);
             // The site kind needs a site: a file chosen before does not count.
             EXPECT_TRUE(w.FileBox()->isHidden());
             EXPECT_FALSE(w.SiteBox()->isHidden());
             EXPECT_EQ(w.EnabledButtons(), kEntryEmpty);
             EXPECT_FALSE(w.Next());
             w.SiteBox()->setText("http://bad.example.test/login");
             EXPECT_EQ(w.EnabledButtons(), kEntryReady);
             EXPECT_TRUE(w.Next());
             EXPECT_EQ(w.CurrentPage(), W::kSuspectedSite);
             EXPECT_EQ(w.EnabledButtons(), kReady);
             EXPECT_EQ(Problems(w)->count(), 4);
             Problems(w)->setCurrentIndex(3);
             w.Type(1015, "asks for the card number");
             w.Back();
             EXPECT_EQ(w.CurrentPage(), W::kEntry);
             EXPECT_EQ(w.EnabledButtons(), kEntryReady);
             EXPECT_TRUE(w.Next());
             EXPECT_EQ(Problems(w)->currentIndex(), 0);
             EXPECT_EQ(BoxText(w, 1015), "asks for the card number");
             return true;
         },
         [](const ServiceSendToAnalysisRequest& r) {
             EXPECT_EQ(r.AnalysisType, 2);
             EXPECT_EQ(r.SiteAddress, u"http://bad.example.test/login");
             EXPECT_EQ(r.FileName, u"/srv/samples/a.bin");  // sent as it stands
             EXPECT_EQ(r.WebSiteType, 1);                   // "Other"
             EXPECT_EQ(r.Description, u"asks for the card number");
         }},
        {"site: Phishing sends 3",
         std::nullopt,
         {},
         [](AnalysisWizard& w) {
             w.KindList()->setCurrentIndex(1);
             w.SiteBox()->setText("http://phish.example.test/");
             EXPECT_TRUE(w.Next());
             Problems(w)->setCurrentIndex(2);
             return true;
         },
         [](const ServiceSendToAnalysisRequest& r) {
             EXPECT_EQ(r.WebSiteType, 3);
             EXPECT_EQ(r.Description, u"");
         }},
        {"wrongly detected file: three files give their folder; Finish needs all three fields",
         std::nullopt,
         {{"/opt/tool/bin/a", "/opt/tool/bin/b", "/opt/tool/bin/c"}},
         [](AnalysisWizard& w) {
             w.KindList()->setCurrentIndex(2);
             EXPECT_FALSE(w.FileBox()->isHidden());
             w.OnChooseFile();
             EXPECT_EQ(w.FileBox()->text(), "/opt/tool/bin");
             EXPECT_TRUE(w.Next());
             EXPECT_EQ(w.CurrentPage(), W::kFalseFile);
             EXPECT_EQ(w.EnabledButtons(), kIncomplete);
             // The label asks for one of the two "**" fields; Finish wants both and the name.
             w.Type(1017, "Tool 2.1");
             w.Type(1020, "https://vendor.example.test/");
             EXPECT_EQ(w.EnabledButtons(), kIncomplete);
             w.Type(1018, "builds things");
             EXPECT_EQ(w.EnabledButtons(), kReady);
             w.Type(1017, "");
             EXPECT_EQ(w.EnabledButtons(), kIncomplete);
             w.Type(1017, "Tool 2.2");
             w.Type(1019, "signed by the vendor");
             EXPECT_EQ(w.EnabledButtons(), kReady);
             return true;
         },
         [](const ServiceSendToAnalysisRequest& r) {
             EXPECT_EQ(r.AnalysisType, 3);
             EXPECT_EQ(r.FileName, u"/opt/tool/bin");
             EXPECT_EQ(r.ApplicationName, u"Tool 2.2");
             EXPECT_EQ(r.Source, u"https://vendor.example.test/");
             EXPECT_EQ(r.ApplicationGoal, u"builds things");
             EXPECT_EQ(r.Description, u"signed by the vendor");
         }},
        {"wrongly blocked site, changing kind on the way: only the last page's fields",
         std::nullopt,
         {},
         [](AnalysisWizard& w) {
             w.KindList()->setCurrentIndex(1);
             w.SiteBox()->setText("https://shop.example.test/");
             EXPECT_TRUE(w.Next());
             w.Type(1015, "notes for the other kind");
             w.Back();
             w.KindList()->setCurrentIndex(3);
             EXPECT_TRUE(w.Next());
             EXPECT_EQ(w.CurrentPage(), W::kFalseSite);
             EXPECT_EQ(w.Control(1015), nullptr);
             EXPECT_EQ(w.EnabledButtons(), kReady);
             w.Type(1021, "our own shop");
             return true;
         },
         [](const ServiceSendToAnalysisRequest& r) {
             EXPECT_EQ(r.AnalysisType, 4);
             EXPECT_EQ(r.Description, u"our own shop");
             EXPECT_EQ(r.WebSiteType, 0);
         }},
        {"Cancel on the last page sends nothing",
         QuarantinedFile(),
         {},
         [](AnalysisWizard& w) {
             EXPECT_TRUE(w.Next());
             w.Type(1014, "x");
             return false;
         },
         nullptr},
    };

    size_t sent = 0;
    for (const WizardRun& run : runs) {
        SCOPED_TRACE(run.name);
        AnalysisWizard wizard(Context(), run.quarantined);
        std::vector<QStringList> files = run.chosen_files;
        wizard.choose_files = [&files](QWidget*, const QString&) {
            if (files.empty()) return QStringList();
            QStringList next = files.front();
            files.erase(files.begin());
            return next;
        };
        wizard.show();
        EXPECT_EQ(wizard.CurrentPage(), W::kEntry);
        if (!run.drive(wizard)) {
            wizard.reject();
            EXPECT_EQ(wizard.result(), QDialog::Rejected);
            continue;
        }
        ASSERT_TRUE(wizard.Finish());
        EXPECT_EQ(wizard.result(), QDialog::Accepted);
        const auto requests = Sent(ServiceRequestKind::SendToAnalysis, ++sent);
        ASSERT_EQ(requests.size(), sent);
        auto request = requests.back().ArgumentAs<ServiceSendToAnalysisRequest>();
        ASSERT_TRUE(request);
        run.check(*request);
    }
    // Every request before this one has arrived: the cancelled runs sent nothing.
    AnalysisWizard last(Context());
    Flush(last);
    EXPECT_EQ(service_->Requests(ServiceRequestKind::SendToAnalysis).size(), sent);
}

TEST_F(AnalysisWizardTest, ThePageRunsTheWizardEmptyOrForAHandedOverRecord) {
    auto page = MakePage<AnalysisPage>();
    struct Seen {
        bool kinds_enabled;
        QString file;
    };
    std::vector<Seen> runs;
    page->run_modal = [&](QDialog& dialog) {
        auto* wizard = qobject_cast<AnalysisWizard*>(&dialog);
        EXPECT_NE(wizard, nullptr);
        if (wizard) runs.push_back({wizard->KindList()->isEnabled(), wizard->FileBox()->text()});
        return int(QDialog::Rejected);
    };
    page->SendButton()->click();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].kinds_enabled);
    EXPECT_EQ(runs[0].file, "");

    // Handed over while hidden: the wizard opens for it once the page shows, once.
    page->hide();
    const Quarantine record = QuarantinedFile();
    EXPECT_TRUE(page->OnPageMessage(Velnor::Gui::kSendForAnalysis, 0,
                                    reinterpret_cast<int64_t>(&record)));
    page->show();
    ASSERT_TRUE(ui_testing::PumpUntil([&] { return runs.size() == 2; }));
    EXPECT_FALSE(runs[1].kinds_enabled);
    EXPECT_EQ(runs[1].file, "/home/user/Downloads/invoice.pdf.exe");
    EXPECT_FALSE(page->PendingRecord());

    // Shown again without a hand-off, or handed a record without an Id: no wizard.
    Quarantine no_id = record;
    no_id.Id.clear();
    page->hide();
    page->OnPageMessage(Velnor::Gui::kSendForAnalysis, 0, reinterpret_cast<int64_t>(&no_id));
    page->show();
    Flush(*page);
    QCoreApplication::processEvents();
    EXPECT_EQ(runs.size(), 2u);
}

}  // namespace
