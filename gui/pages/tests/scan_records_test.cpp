#include "gui/pages/scan_records.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <ctime>

namespace {

using namespace Velnor::Gui;

ServiceRequest Parse(const SerializedObject& bytes) { return ServiceRequest(bytes); }

class UtcZone : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST(ScanRequests, BuildersCarryTheirKindAndFields) {
    struct Case {
        SerializedObject bytes;
        ServiceRequestKind kind;
        int64_t task_id;
    };
    const Case cases[] = {
        {MakeLastScanValuesRequest(10), ServiceRequestKind::GetLastScanValues, 10},
        {MakeScanLogDetailsRequest(11), ServiceRequestKind::PageScanLogDetails, 11},
        {MakeCompleteScanTaskRequest(1LL << 40), ServiceRequestKind::CompleteScanTask, 1LL << 40},
    };
    for (const Case& c : cases) {
        auto request = Parse(c.bytes);
        EXPECT_EQ(request.Kind, c.kind);
        ASSERT_TRUE(request.Argument);
        BinaryWriter writer;
        request.Argument->Serialize(writer);
        EXPECT_EQ(writer.Size(), 8u);  // the task id alone
    }
    EXPECT_EQ(Parse(MakeCompleteScanTaskRequest(1LL << 40))
                  .ArgumentAs<ServiceCompleteScanTask>()->TaskId, 1LL << 40);

    for (auto kind : {ServiceRequestKind::PauseResumeScanTask, ServiceRequestKind::StopScanTask,
                      ServiceRequestKind::SetScanTaskFlag}) {
        auto manage = Parse(MakeManageScanTaskRequest(kind, 7, true));
        EXPECT_EQ(manage.Kind, kind);
        EXPECT_EQ(manage.ArgumentAs<ServiceManageScanTaskRequest>()->TaskId, 7);
        EXPECT_TRUE(manage.ArgumentAs<ServiceManageScanTaskRequest>()->Pause);
    }
    EXPECT_TRUE(MakeManageScanTaskRequest(ServiceRequestKind::ScanFiles, 7, false).Empty());

    auto stop = Parse(MakeStopProcessRequest(ServiceRequestKind::PageScanLogs));
    EXPECT_EQ(stop.Kind, ServiceRequestKind::StopProcess);
    EXPECT_EQ(stop.ArgumentAs<ServiceStopProcessRequest>()->RequestKind, 59);

    auto ids = Parse(MakeIdListActionRequest(ServiceRequestKind::DeleteQuarantineItems,
                                             {u"x", u"y"}, false));
    EXPECT_EQ(ids.Kind, ServiceRequestKind::DeleteQuarantineItems);
    EXPECT_EQ(ids.ArgumentAs<ServiceIdListActionRequest>()->Ids,
              (std::vector<std::u16string>{u"x", u"y"}));
    EXPECT_TRUE(MakeIdListActionRequest(ServiceRequestKind::CompleteScanTask, {u"x"}, false).Empty());

    auto typed = Parse(MakeScanLogsWithTaskTypeRequest(4));
    EXPECT_EQ(typed.Kind, ServiceRequestKind::GetScanLogsWithTaskType);
    EXPECT_EQ(typed.ArgumentAs<ServiceGetScanLogsWithTaskTypeRequest>()->ScanType, 4);

    EXPECT_EQ(CustomScanName({u"/home/a.txt"}, u"Multiple File Scan"), u"/home/a.txt");
    EXPECT_EQ(CustomScanName({u"/a", u"/b"}, u"Multiple File Scan"), u"Multiple File Scan");
}

TEST_F(UtcZone, TimesDurationsAndCounts) {
    EXPECT_EQ(FormatLogTime(0), "");
    EXPECT_EQ(FormatLogTime(1700000000), "14.11.2023 22:13:20");
    struct { int64_t seconds; const char* text; } durations[] = {
        {0, "00:00:01"}, {-5, "00:00:01"}, {1, "00:00:01"}, {3725, "01:02:05"},
        {25 * 3600, "25:00:00"}, {100 * 3600 + 59, "100:00:59"},
    };
    for (const auto& d : durations) EXPECT_EQ(FormatDuration(d.seconds), d.text) << d.seconds;
    EXPECT_EQ(FormatCount(5000000000LL), "5000000000");
    EXPECT_EQ(ScanTypeTextId(2), 391);
    EXPECT_EQ(ScanTypeTextId(9), 0);
    EXPECT_EQ(ScanLogActionTextId(4), 681);
    EXPECT_EQ(ScanLogActionTextId(7), 494);
}

TEST(ScanTasks, PendingOrderAndListPositions) {
    auto log = [](int64_t id, int64_t start, int64_t end) {
        ScanLog l;
        l.TaskId = id;
        l.StartDate = start;
        l.EndDate = end;
        return l;
    };
    auto sorted = SortPendingLogs({log(1, 10, 20), log(2, 5, 0), log(3, 30, 40), log(4, 7, 0)});
    std::vector<int64_t> ids;
    for (const auto& l : sorted) ids.push_back(l.TaskId);
    EXPECT_EQ(ids, (std::vector<int64_t>{4, 2, 3, 1}));

    EXPECT_EQ(PreviousIndex(0, 3), 2);
    EXPECT_EQ(TaskCounterText(PreviousIndex(0, 3), 3), "3 / 3");
    EXPECT_EQ(NextIndex(2, 3), 0);
    struct { int current, removed, remaining, expected; } removals[] = {
        {0, 0, 0, -1}, {0, 0, 2, 0}, {2, 1, 2, 1}, {0, 2, 2, 0}, {2, 2, 2, 1},
    };
    for (const auto& r : removals)
        EXPECT_EQ(IndexAfterRemoval(r.current, r.removed, r.remaining), r.expected);
}

TEST(ScanTasks, ShownPercentIsThePartDone) {
    // From 0 before the first file to 100 once the last is done, whatever the task's id.
    struct { uint64_t progress; const char* caption; } cases[] = {
        {0, "%0.00"}, {1, "%0.01"}, {150, "%1.50"}, {4257, "%42.57"}, {10000, "%100.00"}, {10001, "%100.00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PercentCaption(ShownPercent(c.progress, 10000)), c.caption) << c.progress;
    EXPECT_EQ(ShownPercent(0, 0), 0.0);
}

TEST(ThreatRows, ActionsSplitInRowOrder) {
    std::vector<ThreatRow> rows(4);
    rows[0].Action = 1, rows[0].QuarantineId = u"a";
    rows[1].Action = 2, rows[1].QuarantineId = u"b";
    rows[2].Action = 1, rows[2].QuarantineId = u"c";
    rows[3].Action = 0, rows[3].QuarantineId = u"d";
    auto lists = SplitThreatActions(rows);
    EXPECT_EQ(lists.Delete, (std::vector<std::u16string>{u"a", u"c"}));
    EXPECT_EQ(lists.Restore, (std::vector<std::u16string>{u"b"}));
    EXPECT_TRUE(lists.WhiteList.empty());
}

ExportTexts Texts() {
    ExportTexts t{"Scan Start Time", "Scan Stop Time", "Scan Type", "Scanned Object Count",
                  "Infected Object Count", "Scan Time", nullptr, nullptr};
    t.TypeText = [](int32_t type) { return type == 1 ? QString("Custom scan") : QString(); };
    t.ActionText = [](int32_t action) {
        return action == 4 ? QString("No action") : QString("Add Quarantine");
    };
    return t;
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

TEST_F(UtcZone, ScanLogsExportHasBomPaddedFieldsAndCrLf) {
    QTemporaryDir dir;
    ScanLog done;
    done.ScanType = 1;
    done.StartDate = 1700000000;
    done.EndDate = 1700000100;
    done.ScannedObjectsCount = 5000000000LL;
    ScanLog running = done;
    running.EndDate = 0;
    const QString path = dir.filePath("ScanLogs.txt");
    ASSERT_TRUE(WriteTextExport(path, ScanLogsExportText({done, running}, Texts())));
    const QByteArray bytes = ReadAll(path);
    ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF" "Scan Start Time" + QByteArray(16, ' ') + "Scan Stop Time"));
    const QList<QByteArray> lines = bytes.mid(3).split('\n');
    ASSERT_EQ(lines.size(), 4);  // three lines, each ended
    EXPECT_TRUE(lines[3].isEmpty());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].endsWith('\r')) << i;
    EXPECT_TRUE(lines[1].contains(QByteArray(20, ' ') + "5000000000"));
    EXPECT_TRUE(lines[2].startsWith("14.11.2023 22:13:20" + QByteArray(30, ' ') +
                                    QByteArray(19, ' ') + "Custom scan"));
}

TEST_F(UtcZone, LogDetailsExportAndListLines) {
    QTemporaryDir dir;
    ScanLog log;
    log.ScanType = 1;
    log.StartDate = log.EndDate = 1700000000;
    log.InfectedObjectsCount = 2;
    ScanLogDetail quarantined;
    quarantined.FileName = u"/tmp/eicar.com";
    quarantined.MalwareName = u"EICAR-Test-File";
    ScanLogDetail untouched = quarantined;
    untouched.Action = 4;
    untouched.CreationTime = 1700000000;
    const QString path = dir.filePath("LogDetails.txt");
    ASSERT_TRUE(WriteTextExport(path, LogDetailsExportText(log, {quarantined, untouched}, Texts())));
    const QList<QByteArray> lines = ReadAll(path).mid(3).split('\n');
    ASSERT_EQ(lines.size(), 9);  // eight lines
    EXPECT_EQ(lines[0], "Scan Start Time: 14.11.2023 22:13:20\r");
    EXPECT_EQ(lines[5], "Scan Time: 00:00:01\r");
    EXPECT_EQ(lines[6], "[]\tAdd Quarantine\tEICAR-Test-File\t\"/tmp/eicar.com\"\r");
    EXPECT_EQ(LogDetailLine(untouched, Texts()),
              "[14.11.2023 22:13:20]    No action    EICAR-Test-File    \"/tmp/eicar.com\"");
    EXPECT_FALSE(WriteTextExport(dir.filePath("missing/x.txt"), "x"));
    EXPECT_FALSE(QFile::exists(dir.filePath("missing/x.txt")));
}

// A scan that did not run to its end says so after its stop time in the list and its
// export, and in a summary line of its own after the stop time; one that did, nothing.
TEST_F(UtcZone, ScansThatDidNotRunToTheirEndSaySoInTheirLogs) {
    ExportTexts texts = Texts();
    texts.Text = [](int id) { return "#" + QString::number(id); };
    const struct {
        int32_t state;
        const char* mark;    // after the stop time
        const char* reason;  // the summary's line
    } cases[] = {{ScanEndFinished, "", nullptr},
                 {ScanEndStopped, " (#9081)", "#9083"},
                 {ScanEndServiceStopped, " (#9082)", "#9084"},
                 {ScanEndCutShort, " (#9082)", "#9085"},
                 {ScanEndFailed, " (#9082)", "#9086"},
                 {ScanEndNothingToScan, " (#9082)", "#9087"},
                 {77, " (#9082)", "#9082"}};  // a state this window does not know
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        ScanLog log;
        log.ScanType = 1;
        log.StartDate = 1700000000;
        log.EndDate = 1700000100;
        log.ScannedObjectsCount = 64442;
        log.EndState = c.state;
        EXPECT_EQ(LogStopTimeText(log, texts), QString("14.11.2023 22:15:00") + c.mark);
        EXPECT_TRUE(ScanLogsExportText({log}, texts)
                        .contains(QString("14.11.2023 22:15:00") + c.mark + QString(19, ' ') + "Custom scan"));
        const QStringList lines = LogSummaryLines(log, texts);
        ASSERT_EQ(lines.size(), c.reason ? 7 : 6);
        EXPECT_EQ(lines[1], "Scan Stop Time: 14.11.2023 22:15:00");
        if (c.reason) EXPECT_EQ(lines[2], c.reason);
        EXPECT_EQ(lines.filter("Scanned Object Count: 64442").size(), 1);
    }
}

TEST(PowerAction, OnlyForTasksStartedHereAndOnce) {
    PowerActionPolicy policy;
    policy.Choose(3);
    policy.Choose(1);
    policy.TaskStarted(5);
    EXPECT_EQ(policy.TaskEnded(5, 4), 0);  // keep running chosen last
    policy.Choose(4);
    policy.TaskStarted(6);
    policy.TaskStarted(7);
    EXPECT_EQ(policy.TaskEnded(99, 4), 0);  // not started here
    EXPECT_EQ(policy.TaskEnded(6, 2), 0);   // the real-time scanner
    EXPECT_EQ(policy.TaskEnded(6, 4), 4);
    EXPECT_EQ(policy.Action(), 0);          // reset once fired
    EXPECT_EQ(policy.TaskEnded(7, 4), 0);
}

}  // namespace
