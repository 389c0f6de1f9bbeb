// The managing pages and dialogs drawn offscreen from scripted states: control geometry
// and sampled colours checked against the layouts, and the screenshots written to
// docs/screenshots/gui/.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimeEdit>
#include <QTableWidget>

#include "gui/pages/analysis_page.h"
#include "gui/pages/analysis_wizard.h"
#include "gui/pages/exclusions_page.h"
#include "gui/pages/quarantine_page.h"
#include "gui/pages/settings_pages.h"
#include "gui/pages/timer_page.h"
#include "gui/pages/timer_wizard.h"
#include "gui/pages/web_threats_page.h"
#include "manage_fixture.h"

namespace {

using namespace Velnor::Gui;
using page_testing::ColourAt;
using page_testing::Render;
using page_testing::SaveScreenshot;

struct Place {
    const char* control;  // object name
    QRect rect;
};

void ExpectPlaces(QWidget* window, const std::vector<Place>& places) {
    for (const Place& place : places) {
        auto* control = window->findChild<QWidget*>(place.control);
        ASSERT_NE(control, nullptr) << place.control;
        EXPECT_EQ(control->geometry(), place.rect) << place.control;
    }
}

struct Sample {
    int x, y;
    uint32_t colour;
};

void ExpectColours(const QImage& image, const std::vector<Sample>& samples, const char* name) {
    for (const Sample& sample : samples)
        EXPECT_EQ(ColourAt(image, sample.x, sample.y), sample.colour)
            << name << " at " << sample.x << "," << sample.y;
}

// The width a control needs to show its text whole: a push button its text and margins (the
// style's least width of a button is no need of its text), any other its size hint.
int WidthNeeded(QWidget* control) {
    if (auto* push = qobject_cast<QPushButton*>(control); push && push->icon().isNull())
        return push->fontMetrics().horizontalAdvance(push->text()) +
               2 * push->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, push);
    return control->sizeHint().width();
}

// Every text of a wizard page shows whole: a label or button is at least as large as its
// text needs (a wrapping label as tall as its width needs), lies inside the page, and no two
// of them overlap.
void ExpectWholeTexts(QWidget* page, const char* name) {
    ASSERT_NE(page, nullptr) << name;
    std::vector<std::pair<QWidget*, QRect>> shown;
    for (QWidget* control : page->findChildren<QWidget*>()) {
        if (!control->isVisibleTo(page)) continue;
        // A picker's own field is part of the picker.
        if (qobject_cast<QAbstractSpinBox*>(control->parentWidget())) continue;
        const bool text = qobject_cast<QLabel*>(control) || qobject_cast<QAbstractButton*>(control) ||
                          qobject_cast<QLineEdit*>(control) || qobject_cast<QComboBox*>(control) ||
                          qobject_cast<QAbstractSpinBox*>(control);
        if (!text) continue;
        const QRect rect(control->mapTo(page, QPoint(0, 0)), control->size());
        EXPECT_TRUE(QRect(QPoint(0, 0), page->size()).contains(rect))
            << name << ": " << control->metaObject()->className() << " outside the page";
        if (auto* label = qobject_cast<QLabel*>(control); label && label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                << name << ": " << label->text().toStdString();
        } else if (label && label->height() < label->sizeHint().height()) {
            ADD_FAILURE() << name << ": the line \"" << label->text().toStdString() << "\" is cut at its bottom";
        } else if (!qobject_cast<QLineEdit*>(control)) {
            EXPECT_GE(control->width(), WidthNeeded(control))
                << name << ": " << control->metaObject()->className() << " "
                << control->objectName().toStdString();
        }
        for (const auto& [other, other_rect] : shown)
            EXPECT_FALSE(rect.intersects(other_rect))
                << name << ": " << control->metaObject()->className() << " over "
                << other->metaObject()->className();
        shown.emplace_back(control, rect);
    }
}

class ManageScreensTest : public manage_test::ManagePageTest {
  protected:
    static constexpr uint32_t kBand = 0xFFF4FBFE;
};

TEST_F(ManageScreensTest, ListPages) {
    auto exclusions = MakePage<ExclusionsPage>();
    Sent(ServiceRequestKind::PageWhiteList, 1);
    ServiceGetWhiteListEventArgument white;
    const std::pair<const char16_t*, int32_t> entries[] = {
        {u"/home/user/projects/build/", 2},
        {u"/opt/tools/bin/compiler", 0},
        {u"/srv/share/big.iso", 1},
        {u"/home/user/Downloads/restored-setup.bin", kWayOfAddingRestored}};
    int id = 1;
    for (const auto& [path, way] : entries) {
        WhiteListData entry;
        entry.Id = id++;
        entry.FileName = path;
        entry.WayOfAdding = way;
        entry.Date = 1772872205 + id * 3600;
        entry.Size = int64_t{1} << (10 * id);
        white.Items.push_back(entry);
    }
    white.IsLastPage = true;
    Play({ServiceEvent::MakeWhiteList(white)});
    QImage image = Render(exclusions.get());
    EXPECT_TRUE(SaveScreenshot(image, "exclusions-page"));
    ExpectPlaces(exclusions.get(), {{"1091", QRect(0, 0, 846, 333)},
                                    {"1088", QRect(250, 339, 100, 37)},
                                    {"1141", QRect(375, 339, 100, 37)},
                                    {"1092", QRect(500, 339, 170, 37)}});
    ExpectColours(image, {{5, 378, kBand}, {700, 345, kBand}}, "exclusions");
    // The short columns are as wide as their titles and texts need, no wider; the file name
    // has what it needs before what each row excludes does, which keeps its title's width
    // (a cut text there shows whole in its tip). The columns fill the list.
    QTableWidget* list = exclusions->List();
    QHeaderView* header = list->horizontalHeader();
    const auto need = [&](int column) {
        return std::max(static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column),
                        header->sectionSizeHint(column));
    };
    for (int column : {ExclusionsPage::kTimeColumn, ExclusionsPage::kWayColumn, ExclusionsPage::kSizeColumn})
        EXPECT_EQ(list->columnWidth(column), need(column)) << "column " << column;
    EXPECT_GE(list->columnWidth(ExclusionsPage::kNameColumn), need(ExclusionsPage::kNameColumn))
        << "the file name is cut";
    EXPECT_GE(list->columnWidth(ExclusionsPage::kExcludesColumn),
              header->sectionSizeHint(ExclusionsPage::kExcludesColumn));
    int total = 0;
    for (int column = 0; column < list->columnCount(); ++column) total += list->columnWidth(column);
    EXPECT_EQ(total, list->viewport()->width());

    auto quarantine = MakePage<QuarantinePage>();
    Sent(ServiceRequestKind::PageQuarantineList, 1);
    ServiceQuarantineEventArgument records;
    const char16_t* names[] = {u"/home/user/Downloads/invoice.pdf.exe", u"/tmp/.cache/x86_64/loader",
                               u"/home/user/mail/attachment.zip"};
    for (int i = 0; i < 3; ++i) {
        Quarantine record;
        record.Id = u"5f0c1a2e-0000-4000-8000-00000000000" + QString::number(i).toStdU16String();
        record.Name = names[i];
        record.Reason = i == 2 ? Text(402).toStdU16String() : u"Test.Trojan.Sample";
        record.Date = 1772872205 - i * 86400;
        record.Size = 350000 * (i + 1);
        records.Items.push_back(record);
    }
    records.IsFirstPage = records.IsLastPage = true;
    Play({ServiceEvent::Make<ServiceEventKind::QuarantinePage>(records)});
    quarantine->List()->selectRow(1);
    image = Render(quarantine.get());
    EXPECT_TRUE(SaveScreenshot(image, "quarantine-page"));
    ExpectPlaces(quarantine.get(), {{"1131", QRect(0, 0, 846, 333)},
                                    {"1133", QRect(75, 339, 162, 37)},
                                    {"1134", QRect(262, 339, 162, 37)},
                                    {"1245", QRect(449, 339, 162, 37)},
                                    {"1317", QRect(636, 339, 164, 37)},
                                    {"669", QRect(330, 185, 200, 15)},
                                    {"1132", QRect(330, 135, 200, 35)}});
    ExpectColours(image, {{5, 378, kBand}, {820, 345, kBand}}, "quarantine");

    auto threats = MakePage<WebThreatsPage>();
    Sent(ServiceRequestKind::PageWebThreats, 1);
    ServiceWebThreatsEventArgument log;
    for (int i = 0; i < 4; ++i) {
        NetFilterLog entry;
        entry.Id = u"w" + QString::number(i).toStdU16String();
        entry.Address = "http://phishing-" + std::to_string(i) + ".example.test/login";
        entry.CreationTime = 1772872205 - i * 600;
        log.Items.push_back(entry);
    }
    log.IsFirstPage = log.IsLastPage = true;
    Play({ServiceEvent::Make<ServiceEventKind::WebThreatsPage>(log)});
    image = Render(threats.get());
    EXPECT_TRUE(SaveScreenshot(image, "web-threats-page"));
    ExpectPlaces(threats.get(), {{"1314", QRect(0, 0, 846, 333)},
                                 {"1318", QRect(250, 339, 162, 37)},
                                 {"1319", QRect(437, 339, 162, 37)}});
    ExpectColours(image, {{5, 378, kBand}}, "web threats");

    ServiceTimerDutiesResponse tasks;
    ServiceSetTimerSettingsRequest weekly;
    weekly.Id = 1;
    weekly.Type = 1;
    weekly.ScanType = 4;
    weekly.TaskName = u"Weekend complete scan";
    weekly.Work = 3;
    weekly.Days = {6, 7};
    weekly.Location = 2;
    weekly.TimeOfTask = QDateTime(QDate(2026, 3, 7), QTime(22, 0)).toSecsSinceEpoch();
    ServiceSetTimerSettingsRequest hourly;
    hourly.Id = 2;
    hourly.Type = 2;
    hourly.TaskName = u"Signature update";
    hourly.Work = 4;
    hourly.TaskRepeatValue = u"60";
    hourly.Location = 3;
    tasks.Tasks = {weekly, hourly};
    service_->Answer(ServiceRequestKind::GetScheduledScans,
                     ServiceResponse::Make<ServiceResponseKind::TimerDuties>(tasks));
    auto timer = MakePage<TimerPage>();
    ASSERT_TRUE(ui_testing::PumpUntil([&] { return timer->List()->rowCount() == 2; }));
    // When each task runs shows whole: the short columns keep to what they need, and a row
    // is as tall as the lines of its text there.
    const auto* task_view = static_cast<const QAbstractItemView*>(timer->List());
    for (int row = 0; row < 2; ++row) {
        const QString start = timer->List()->item(row, TimerPage::kStartColumn)->text();
        const QRect cell = timer->List()->visualItemRect(timer->List()->item(row, TimerPage::kStartColumn));
        const QRect needed = timer->List()->fontMetrics().boundingRect(
            QRect(0, 0, cell.width() - 8, 1000), Qt::TextWordWrap, start);
        EXPECT_LE(needed.height(), cell.height()) << start.toStdString();
        EXPECT_EQ(timer->List()->item(row, TimerPage::kStartColumn)->toolTip(), start);
    }
    EXPECT_LE(timer->List()->columnWidth(TimerPage::kTypeColumn),
              std::max(task_view->sizeHintForColumn(TimerPage::kTypeColumn),
                       timer->List()->horizontalHeader()->sectionSizeHint(TimerPage::kTypeColumn)));
    image = Render(timer.get());
    EXPECT_TRUE(SaveScreenshot(image, "scheduled-tasks-page"));
    ExpectPlaces(timer.get(), {{"1187", QRect(0, 0, 846, 333)},
                               {"1182", QRect(75, 339, 162, 37)},
                               {"1199", QRect(262, 339, 162, 37)},
                               {"1184", QRect(449, 339, 162, 37)}});
    ExpectColours(image, {{5, 378, kBand}}, "scheduled tasks");
}

// Both wizards open centred on the window they belong to, whatever size their pages give
// them.
TEST_F(ManageScreensTest, WizardsOpenCentredOnTheirWindow) {
    QWidget window;
    window.setGeometry(60, 40, 900, 640);
    window.show();
    auto* page = new QWidget(&window);  // the wizards' owner is a page of the window
    page->setGeometry(27, 80, 846, 383);
    const auto centred = [&](QDialog& wizard, const char* name) {
        wizard.show();
        // Within a few pixels (the frames' rounding); a corner on the centre is hundreds off.
        const QPoint off = wizard.frameGeometry().center() - window.frameGeometry().center();
        EXPECT_LE(off.manhattanLength(), 6)
            << name << " at " << wizard.x() << "," << wizard.y() << " size " << wizard.width()
            << "x" << wizard.height();
        EXPECT_GT(wizard.width(), 300) << name;
        wizard.close();
    };
    TimerDutyWizard timer(Context(), ServiceSetTimerSettingsRequest{}, page);
    centred(timer, "scheduled-task wizard");
    AnalysisWizard analysis(Context(), std::nullopt, page);
    centred(analysis, "analysis wizard");
}

TEST_F(ManageScreensTest, WizardAndSettingsDialogs) {
    ServiceSetTimerSettingsRequest record;
    TimerDutyWizard wizard(Context(), record);
    wizard.Prompts() = Scripted();
    wizard.show();
    wizard.ActionList()->setCurrentIndex(0);
    ASSERT_TRUE(wizard.Next());
    ASSERT_TRUE(wizard.Next());
    wizard.NameField()->setText("Weekday quick scan");
    wizard.ScheduleRadios()->button(3)->click();
    QImage image = Render(&wizard);
    EXPECT_TRUE(SaveScreenshot(image, "scheduled-task-wizard-task"));
    ExpectWholeTexts(wizard.findChild<QWidget*>("195"), "task page");
    ASSERT_TRUE(wizard.Next());
    for (int day = 1; day <= 5; ++day) wizard.DayBox(day)->setChecked(true);
    wizard.WeeklyTime()->setTime(QTime(12, 30));
    image = Render(&wizard);
    EXPECT_TRUE(SaveScreenshot(image, "scheduled-task-wizard-weekly"));
    ASSERT_TRUE(wizard.Next());
    wizard.MissedRunRadios()->button(2)->click();
    image = Render(&wizard);
    EXPECT_TRUE(SaveScreenshot(image, "scheduled-task-wizard-missed-run"));
    ExpectWholeTexts(wizard.findChild<QWidget*>("193"), "missed-run page");
    ASSERT_TRUE(wizard.Next());
    image = Render(&wizard);
    EXPECT_TRUE(SaveScreenshot(image, "scheduled-task-wizard-final"));
    ExpectWholeTexts(wizard.findChild<QWidget*>("191"), "final page");
    EXPECT_EQ(wizard.SummaryLabel(1179)->text(), "Weekday quick scan");
    EXPECT_TRUE(wizard.SummaryLabel(TimerDutyWizard::kScheduleSummary)->text().contains("12:30:00"));

    // The once and renewed pages: a long date shows whole in its picker, and the minutes'
    // field stands beside its label, not over it.
    wizard.Back();
    wizard.Back();
    wizard.Back();
    ASSERT_EQ(wizard.CurrentPage(), TimerDutyWizard::kTask);
    wizard.ScheduleRadios()->button(0)->click();
    ASSERT_TRUE(wizard.Next());
    ASSERT_EQ(wizard.CurrentPage(), TimerDutyWizard::kOnce);
    auto* date_field = wizard.OnceDate()->findChild<QLineEdit*>();
    ASSERT_NE(date_field, nullptr);
    const QFontMetrics metrics(date_field->font());
    // Every date of a year, its longest names (Wednesday, September) among them.
    for (QDate date(2026, 1, 1); date.year() == 2026; date = date.addDays(1)) {
        wizard.OnceDate()->setDate(date);
        // The field's own margins (2 on each side) and its cursor.
        ASSERT_LE(metrics.horizontalAdvance(date_field->text()) + 5, date_field->width())
            << date_field->text().toStdString();
    }
    wizard.OnceDate()->setDate(QDate(2026, 12, 17));
    image = Render(&wizard);
    EXPECT_TRUE(SaveScreenshot(image, "scheduled-task-wizard-once"));
    ExpectWholeTexts(wizard.findChild<QWidget*>("197"), "once page");
    wizard.Back();
    wizard.ScheduleRadios()->button(1)->click();
    ASSERT_TRUE(wizard.Next());
    ASSERT_EQ(wizard.CurrentPage(), TimerDutyWizard::kRepeat);
    image = Render(&wizard);
    EXPECT_TRUE(SaveScreenshot(image, "scheduled-task-wizard-renewed"));
    ExpectWholeTexts(wizard.findChild<QWidget*>("198"), "renewed page");

    // The scan settings page lists what its button chose.
    wizard.Back();
    wizard.Back();
    ASSERT_EQ(wizard.CurrentPage(), TimerDutyWizard::kScanSettings);
    wizard.ScanTypeList()->setCurrentIndex(2);
    paths_.push_back({"/home/user/Documents", "/home/user/Downloads/setup.run", "/srv/share/projects"});
    wizard.OnSelectFile();
    image = Render(&wizard);
    EXPECT_TRUE(SaveScreenshot(image, "scheduled-task-wizard-scan-files"));
    ExpectWholeTexts(wizard.findChild<QWidget*>("194"), "scan settings page");

    ServiceAutoUpdateFeatures features;
    features.IsAutoUpdateEnable = true;
    features.UpdatePeriod = 4;
    service_->Answer(ServiceRequestKind::GetAutoUpdateFeatures, ServiceResponse::MakeAutoUpdateFeatures(features));
    ServiceRealTimeScanActiveAtStart real_time;
    real_time.IsEnabled = true;
    service_->Answer(ServiceRequestKind::GetRealTimeScanActiveAtStart,
                     ServiceResponse::MakeRealTimeScanActiveAtStart(real_time));
    SettingsDialog settings(Context());
    settings.show();
    ASSERT_TRUE(ui_testing::PumpUntil([&] {
        return static_cast<SettingsGeneralTab*>(settings.Tab(1))->Interval()->text() == "4";
    }));
    image = Render(&settings);
    EXPECT_TRUE(SaveScreenshot(image, "settings-general"));
    ExpectPlaces(&settings, {{"591", QRect(1, 52, 150, 50)},
                             {"592", QRect(1, 103, 150, 50)},
                             {"601", QRect(1, 154, 150, 50)},
                             {"645", QRect(45, 0, 100, 50)},
                             {"SettingsGeneralTab", QRect(165, 65, 471, 354)}});
    ExpectPlaces(settings.Tab(1), {{"606", QRect(10, 30, 33, 15)},
                                   {"600", QRect(10, 60, 40, 20)},
                                   {"648", QRect(10, 116, 33, 15)},
                                   {"653", QRect(10, 172, 33, 15)}});
    ExpectColours(image, {{300, 20, SettingsDialog::kHeaderColour},
                          {640, 460, SettingsDialog::kBodyColour},
                          {75, 300, 0xFFFFFFFF},
                          {0, 300, SettingsDialog::kHeaderColour},
                          {300, 150, 0xFFFFFFFF}},
                  "settings");
    settings.SelectTab(2);
    image = Render(&settings);
    EXPECT_TRUE(SaveScreenshot(image, "settings-active-protection"));
    ExpectPlaces(settings.Tab(2), {{"294", QRect(10, 30, 250, 40)},
                                   {"688", QRect(10, 111, 250, 40)},
                                   {"689", QRect(10, 196, 250, 40)},
                                   {"656", QRect(10, 273, 33, 15)}});
    ExpectColours(image, {{145, 108, SettingsDialog::kHeaderColour}, {145, 60, 0xFFFFFFFF}}, "active protection tab");
    settings.SelectTab(3);
    image = Render(&settings);
    EXPECT_TRUE(SaveScreenshot(image, "settings-virus-scan"));
    ExpectPlaces(settings.Tab(3), {{"623", QRect(10, 70, 80, 17)},
                                   {"674", QRect(10, 128, 33, 15)},
                                   {"678", QRect(10, 191, 33, 15)},
                                   {"687", QRect(10, 274, 170, 16)}});

    SettingsPasswordDialog password(Context());
    password.show();
    image = Render(&password);
    EXPECT_TRUE(SaveScreenshot(image, "settings-password"));
    ExpectPlaces(&password, {{"714", QRect(45, 90, 310, 24)}});
    ExpectColours(image, {{5, 5, 0xFFFFFFFF}, {390, 80, 0xFFFFFFFF}}, "password");

    SettingsPasswordChangeDialog change(Context());
    change.show();
    image = Render(&change);
    EXPECT_TRUE(SaveScreenshot(image, "settings-password-change"));
    ExpectPlaces(&change, {{"current", QRect(195, 88, 160, 24)},
                           {"new", QRect(195, 120, 160, 24)},
                           {"again", QRect(195, 152, 160, 24)}});
    ExpectColours(image, {{5, 5, 0xFFFFFFFF}, {390, 80, 0xFFFFFFFF}}, "password change");
}

TEST_F(ManageScreensTest, AnalysisPageAndWizard) {
    auto page = MakePage<AnalysisPage>();
    Sent(ServiceRequestKind::PageAnalysisList, 1);
    ServiceAnalysisEventArguments listing;
    const std::pair<int32_t, const char16_t*> rows[] = {
        {1, u"/home/user/Downloads/invoice.pdf.exe"}, {2, u"http://phish.example.test/login"},
        {3, u"/opt/tool/bin"}};
    for (int i = 0; i < 3; ++i) {
        ServiceSendToAnalysisRequest record;
        record.Id = u"a" + QString::number(i).toStdU16String();
        record.AnalysisType = rows[i].first;
        (rows[i].first == 2 ? record.SiteAddress : record.FileName) = rows[i].second;
        record.Description = u"Sent from the wizard";
        record.Size = rows[i].first == 2 ? 0 : 350000 * (i + 1);
        record.Date = 1772872205 - i * 3600;
        record.AnalysisStatus = i + 2;
        listing.Items.push_back(record);
    }
    listing.IsFirstPage = listing.IsLastPage = true;
    Play({ServiceEvent::MakeAnalysis(listing)});
    QImage image = Render(page.get());
    EXPECT_TRUE(SaveScreenshot(image, "analysis-page"));
    ExpectPlaces(page.get(), {{"1004", QRect(0, 0, 846, 333)}, {"1023", QRect(350, 339, 150, 37)}});
    ExpectColours(image, {{5, 378, kBand}, {700, 345, kBand}}, "analysis");

    // The wizard's pages: template places in dialog units as pixels (x 3/2, y 13/8).
    AnalysisWizard wizard(Context());
    wizard.choose_files = [](QWidget*, const QString&) {
        return QStringList{"/home/user/Downloads/setup-helper.exe"};
    };
    wizard.show();
    wizard.OnChooseFile();
    wizard.EmailBox()->setText("user@example.test");
    image = Render(&wizard);
    EXPECT_TRUE(SaveScreenshot(image, "analysis-wizard-entry"));
    ExpectPlaces(&wizard, {{"1006", QRect(0, 18, 413, 23)},
                           {"1009", QRect(0, 59, 371, 23)},
                           {"1005", QRect(378, 59, 35, 23)},
                           {"1010", QRect(0, 59, 413, 23)},
                           {"1007", QRect(0, 104, 413, 23)}});
    ExpectWholeTexts(wizard.findChild<QWidget*>(QString::number(AnalysisWizard::kEntry)), "entry page");
    struct SecondPage {
        int kind;
        const char* shot;
        std::vector<std::pair<int, const char*>> typed;
        std::vector<Place> places;
    };
    const SecondPage pages[] = {
        {0, "analysis-wizard-suspected-file",
         {{1014, "A window opens and closes at every start."}, {1013, "http://downloads.example.test/"}},
         {{"1014", QRect(0, 16, 413, 46)}, {"1013", QRect(0, 85, 413, 46)}, {"1012", QRect(0, 153, 413, 46)}}},
        {1, "analysis-wizard-suspected-site",
         {{1015, "The page asks for the card number twice."}},
         {{"1016", QRect(0, 18, 413, 23)}, {"1015", QRect(0, 59, 413, 46)}}},
        {2, "analysis-wizard-false-file",
         {{1017, "Setup Helper 2.1"}, {1020, "https://vendor.example.test/"}, {1018, "Installs our tools"}},
         {{"1017", QRect(0, 16, 413, 46)}, {"1020", QRect(0, 85, 413, 46)},
          {"1018", QRect(0, 153, 413, 46)}, {"1019", QRect(0, 221, 413, 46)}}},
        {3, "analysis-wizard-false-site",
         {{1021, "Our own shop, blocked since this morning."}},
         {{"1021", QRect(0, 16, 413, 46)}}},
    };
    for (const SecondPage& second : pages) {
        SCOPED_TRACE(second.shot);
        wizard.Back();
        wizard.KindList()->setCurrentIndex(second.kind);
        if (second.kind == 1 || second.kind == 3) wizard.SiteBox()->setText("http://shop.example.test/");
        ASSERT_TRUE(wizard.Next());
        for (const auto& [id, text] : second.typed) wizard.Type(id, text);
        image = Render(&wizard);
        EXPECT_TRUE(SaveScreenshot(image, second.shot));
        QWidget* current = wizard.findChild<QWidget*>(QString::number(wizard.CurrentPage()));
        ASSERT_NE(current, nullptr);
        ExpectPlaces(current, second.places);
        ExpectWholeTexts(current, second.shot);
    }
}

TEST_F(ManageScreensTest, RemoteAdminTab) {
    ServiceSetRemoteAdminUrl address;
    address.Url = u"https://admin.example.test/console";
    service_->Answer(ServiceRequestKind::GetRemoteAdminUrl,
                     ServiceResponse::Make<ServiceResponseKind::RemoteAdminUrl>(address));
    SettingsRemoteAdminTab tab(Context());
    tab.show();
    ASSERT_TRUE(ui_testing::PumpUntil([&] { return !tab.UrlField()->text().isEmpty(); }));
    const QImage image = Render(&tab);
    EXPECT_TRUE(SaveScreenshot(image, "settings-remote-admin"));
    ExpectPlaces(&tab, {{"708", QRect(10, 7, 250, 20)},
                        {"710", QRect(10, 30, 450, 20)},
                        {"709", QRect(10, 60, 190, 17)}});
    ExpectColours(image, {{300, 26, 0xFFDDDDDD}, {5, 26, 0xFFFFFFFF}, {300, 150, 0xFFFFFFFF}},
                  "remote administration");
}

}  // namespace
