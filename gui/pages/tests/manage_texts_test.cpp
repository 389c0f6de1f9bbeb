// The pure pieces of the managing pages: the lenient integer reading, the favourites file,
// the scheduled tasks' texts and codes, and the list pages' size texts and chunks.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <ctime>
#include <map>

#include "gui/pages/gui_config.h"
#include "gui/pages/list_helpers.h"
#include "gui/pages/string_util.h"
#include "gui/pages/timer_texts.h"
#include "platform/testing/temp_folder.h"

namespace Velnor::Gui {
namespace {

TEST(TryParseInt32, ReadsBlanksSignsAndDigitsAndRefusesTheRest) {
    struct Case {
        const char16_t* text;
        bool ok;
        int32_t value;
    };
    const Case cases[] = {
        {u"202", true, 202},
        {u"  202 \t", true, 202},
        {u"\u00a0\u0085202\r\n", true, 202},
        {u"+202", true, 202},
        {u"-5", true, -5},
        {u"", true, 0},
        {u"   ", true, 0},
        {u"+", true, 0},
        {u"-", true, 0},
        {u"2147483647", true, 2147483647},
        {u"-2147483648", true, INT32_MIN},
        {u"2147483648", false, 0},
        {u"-2147483649", false, 0},
        {u"99999999999999999999", false, 0},
        {u"12a", false, 0},
        {u"1 2", false, 0},
        {u"+-1", false, 0},
        {u"\u0661\u0662", false, 0},  // digits of another script
        {u"0x10", false, 0},
    };
    for (const Case& c : cases) {
        int32_t value = 77;
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(Kestrin::StringUtil::TryParseInt32(text, value), c.ok) << text.toStdString();
        EXPECT_EQ(value, c.ok ? c.value : 77) << text.toStdString();
    }
}

TEST(ParsePositiveInterval, RefusesZeroNegativeAndOverflow) {
    EXPECT_EQ(ParsePositiveInterval(u" 12 "), 12);
    EXPECT_EQ(ParsePositiveInterval(u"1"), 1);
    for (const char16_t* text : {u"", u"0", u"-3", u"+", u"abc", u"4294967297"})
        EXPECT_FALSE(ParsePositiveInterval(QString::fromUtf16(text)).has_value())
            << QString::fromUtf16(text).toStdString();
}

class GuiConfigTest : public ::testing::Test {
  protected:
    QString Path() const { return QString::fromStdString(folder_.Path()) + "/velnor/GuiConfig.ini"; }
    void Write(const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(Path()).absolutePath());
        QFile file(Path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QByteArray Read() {
        QFile file(Path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    testing_support::TempFolder folder_;
};

TEST_F(GuiConfigTest, PathFollowsXdgConfigHomeThenHome) {
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME"), home = qgetenv("HOME");
    qputenv("XDG_CONFIG_HOME", "/x/conf");
    EXPECT_EQ(GuiConfig::FilePath(), "/x/conf/velnor/GuiConfig.ini");
    qputenv("XDG_CONFIG_HOME", "relative");
    qputenv("HOME", "/home/u");
    EXPECT_EQ(GuiConfig::FilePath(), "/home/u/.config/velnor/GuiConfig.ini");
    qunsetenv("XDG_CONFIG_HOME");
    qputenv("HOME", "");
    EXPECT_EQ(GuiConfig::FilePath(), "");
    qputenv("XDG_CONFIG_HOME", xdg);
    qputenv("HOME", home);
    if (xdg.isNull()) qunsetenv("XDG_CONFIG_HOME");
}

TEST_F(GuiConfigTest, ReadsValuesAsTheyStandAndZeroForWhatIsNotANumber) {
    Write("[Other]\nFavorite0=9\n[Favorites]\nFavorite0= 202 \nfavorite1=+176\n"
          "Favorite2=12a\nFavorite3=99999999999\n");
    GuiConfig config(Path());
    config.Load();
    EXPECT_EQ(config.Favorites, (std::array<int32_t, 4>{202, 176, 0, 0}));

    GuiConfig missing(Path() + ".none");
    missing.Load();
    EXPECT_EQ(missing.Favorites, (std::array<int32_t, 4>{0, 0, 0, 0}));
}

TEST_F(GuiConfigTest, SaveCreatesTheFolderReplacesOurKeysAndKeepsTheRest) {
    GuiConfig fresh(Path());
    fresh.Favorites = {148, 176, 202, -5};
    ASSERT_TRUE(fresh.Save());
    EXPECT_EQ(Read(), "[Favorites]\nFavorite0=148\nFavorite1=176\nFavorite2=202\nFavorite3=-5\n");

    Write("; mine\n[Favorites]\nFavorite0=1\nOwn=x\n\n[Later]\nKey=v\n");
    GuiConfig config(Path());
    config.Load();
    config.Favorites = {180, 176, 148, 202};
    ASSERT_TRUE(config.Save());
    EXPECT_EQ(Read(), "; mine\n[Favorites]\nOwn=x\nFavorite0=180\nFavorite1=176\nFavorite2=148\n"
                      "Favorite3=202\n\n[Later]\nKey=v\n");
    GuiConfig again(Path());
    again.Load();
    EXPECT_EQ(again.Favorites, config.Favorites);
    // Written by rename: no temporary file stays beside it.
    EXPECT_EQ(QDir(QFileInfo(Path()).absolutePath()).entryList(QDir::Files).size(), 1);
}

TEST_F(GuiConfigTest, AFolderThatCannotBeMadeFailsTheSave) {
    // "velnor" is a file, so the folder of the settings file cannot exist.
    QFile blocker(QString::fromStdString(folder_.Path()) + "/velnor");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("keep");
    blocker.close();
    GuiConfig config(Path());
    config.Favorites = {2, 3, 4, 5};
    EXPECT_FALSE(config.Save());
    ASSERT_TRUE(blocker.open(QIODevice::ReadOnly));
    EXPECT_EQ(blocker.readAll(), "keep");
    EXPECT_FALSE(GuiConfig(QString()).Save());
}

// The texts the scheduled tasks use, as the resource library holds them.
QString Text(int id) {
    static const std::map<int, const char*> texts = {
        {412, "Custom scan"}, {413, "Removable Disk Scan"}, {415, "Complete Scan"},
        {419, "Scan"}, {420, "Update"}, {421, "Run the task as soon as possible."},
        {422, "Through the last execution time of the task if it has been longer than the "
              "specified time interval, run the task immediately. "},
        {423, "Wait until next specified time. "}, {424, "No Scan"}, {425, "Quick Scan"},
        {430, "Task bar"}, {431, "Maximize the Screen "}, {432, "Minimize the screen "},
        {433, "Never"}, {438, "Monday"}, {439, "Thuesday"}, {440, "Wednesday"},
        {441, "Thursday"}, {442, "Friday"}, {443, "Saturday"}, {444, "Sunday"},
        {445, "The task will be run daily at %s clock"},
        {446, "The task will be run once at %s"},
        {447, "The task to run each %s minutes"},
        {448, "The task will be run following days at %s clock"},
    };
    auto found = texts.find(id);
    return found == texts.end() ? QString() : QString::fromUtf8(found->second);
}

class TimerTextsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz) tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_) setenv("TZ", tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool had_tz_ = false;
    std::string tz_;
};

TEST_F(TimerTextsTest, ScheduleTexts) {
    // 2026-03-07 08:30:05 UTC
    constexpr int64_t kWhen = 1772872205;
    struct Case {
        int32_t work;
        std::vector<int32_t> days;
        const char16_t* repeat;
        const char* text;
    };
    const Case cases[] = {
        {0, {}, u"", "Never"},
        {1, {}, u"", "The task will be run once at 07.03.2026"},
        {2, {}, u"", "The task will be run daily at 08:30:05 clock"},
        {3, {1, 5}, u"", "The task will be run following days at 08:30:05 clockMonday,Friday."},
        {3, {}, u"", "The task will be run following days at 08:30:05 clock"},
        {3, {7, 0, 9, 2}, u"", "The task will be run following days at 08:30:05 clockSunday,Thuesday."},
        {3, {1, 1}, u"", "The task will be run following days at 08:30:05 clockMonday,Monday."},
        {4, {}, u"60", "The task to run each 60 minutes"},
        {4, {}, u"%s%n", "The task to run each %s%n minutes"},
        {5, {}, u"", ""},
    };
    for (const Case& c : cases) {
        ServiceSetTimerSettingsRequest task;
        task.Work = c.work;
        task.DateOfTask = kWhen;
        task.TimeOfTask = kWhen;
        task.Days = c.days;
        task.TaskRepeatValue = c.repeat;
        EXPECT_EQ(FormatSchedule(task, Text).toStdString(), c.text) << "Work " << c.work;
    }
}

TEST_F(TimerTextsTest, CodesTheWizardStoresReadBackAsChosen) {
    // Run place: the wizard's list entry + 1, shown with that entry's text.
    for (int entry = 0; entry < 3; ++entry) {
        const int32_t stored = entry + 1;
        EXPECT_EQ(RunPlaceEntry(stored), entry);
        EXPECT_EQ(RunPlaceText(stored, Text), Text(kRunPlaceTexts[entry]));
    }
    EXPECT_EQ(RunPlaceText(2, Text), "Minimize the screen ");
    EXPECT_EQ(RunPlaceText(3, Text), "Task bar");
    EXPECT_EQ(RunPlaceText(0, Text), "");
    EXPECT_EQ(RunPlaceEntry(9), 0);

    // Missed run: each radio stores a code that restores the radio and names its text.
    const int radio_texts[] = {423, 421, 422};
    for (int radio = 0; radio < 3; ++radio) {
        const int32_t code = MissedRunCode(radio);
        EXPECT_EQ(MissedRunRadio(code), radio);
        EXPECT_EQ(MissedRunText(code, Text), Text(radio_texts[radio]));
    }
    EXPECT_EQ(MissedRunCode(-1), 0);
    EXPECT_EQ(MissedRunText(0, Text), "");

    EXPECT_EQ(TaskTypeText(2, Text), "Update");
    EXPECT_EQ(TaskTypeText(3, Text), "");
    const char* scan_types[] = {"No Scan", "Removable Disk Scan", "Quick Scan", "Custom scan",
                                "Complete Scan", ""};
    for (int type = 0; type <= 5; ++type)
        EXPECT_EQ(ScanTypeText(type, Text).toStdString(), scan_types[type]);
}

TEST(ListHelpers, FileSizeTexts) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 Bayt"},           {1023, "1023 Bayt"},          {1024, "1.00 KB"},
        {1536, "1.50 KB"},       {1048575, "1024.00 KB"},      {1048576, "1.00 MB"},
        {1073741824, "1.00 GB"}, {1099511627776, "1.00 TB"},   {-1, "-1 Bayt"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatFileSize(bytes).toStdString(), text);
}

TEST(ListHelpers, ChunksOfTheServiceRequests) {
    const auto sizes = [](size_t n, size_t single_below) {
        std::vector<int> items(n);
        std::vector<size_t> out;
        size_t total = 0;
        for (const auto& chunk : SplitIntoChunks(items, single_below)) {
            out.push_back(chunk.size());
            total += chunk.size();
        }
        EXPECT_EQ(total, n);
        return out;
    };
    EXPECT_EQ(sizes(0, 10), std::vector<size_t>{});
    EXPECT_EQ(sizes(9, 10), std::vector<size_t>{9});
    EXPECT_EQ(sizes(10, 10), (std::vector<size_t>{5, 5}));
    EXPECT_EQ(sizes(12, 10), (std::vector<size_t>{5, 5, 2}));
    // The exclusions page cuts even short lists into fives.
    EXPECT_EQ(sizes(7, 0), (std::vector<size_t>{5, 2}));
}

TEST(ListHelpers, RecordTimeIsEmptyForZero) {
    EXPECT_EQ(FormatRecordTime(0), "");
    EXPECT_EQ(FormatRecordTime(1772872205).size(), 19);
}

}  // namespace
}  // namespace Velnor::Gui
