// The console tool's parts that need no service: the command line, the handler that follows
// a scan, the log writer and the sink.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "command_line.h"
#include "commands.h"
#include "event_handler.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"

namespace {

using namespace ConnectorCli;

TEST(CommandLine, Cases) {
    struct Case {
        std::vector<std::u16string> args;
        std::u16string command;
        std::vector<std::pair<std::u16string, std::u16string>> options;
        bool slash;
    };
    const Case cases[] = {
        {{}, u"", {}, false},
        {{u"SCAN", u"--TYPE=Quick"}, u"scan", {{u"type", u"Quick"}}, false},
        {{u"scan", u"type=quick"}, u"", {}, false},
        {{u"scan", u"--type=quick", u"--TYPE=full"}, u"", {}, false},
        {{u"scan", u"--path=\"/a b\"", u"--log=\"x"}, u"scan",
         {{u"path", u"/a b"}, {u"log", u"\"x"}}, false},
        {{u"scan", u"--path=\""}, u"scan", {{u"path", u"\""}}, false},
        {{u"protection", u"--enable"}, u"protection", {{u"enable", u""}}, false},
        {{u"update", u"--state=a=b"}, u"update", {{u"state", u"a=b"}}, false},
        {{u"/AV", u"/STATE"}, u"/av", {{u"/state", u""}}, true},
        {{u"/av", u"/state", u"/STATE"}, u"", {}, false},
        {{u"/definitionState"}, u"/definitionstate", {}, true},
    };
    for (const Case& c : cases) {
        ParsedCommandLine line = ParseArguments(c.args);
        EXPECT_EQ(line.command, c.command) << c.args.size();
        std::vector<std::pair<std::u16string, std::u16string>> options;
        for (const Option& o : line.options) options.emplace_back(o.name, o.value);
        EXPECT_EQ(options, c.options);
        if (!c.command.empty()) {
            EXPECT_EQ(line.slashMode, c.slash);
        }
    }
    EXPECT_EQ(GetDirectoryName(u"/opt/VELNOR/Velnor.Connector.Cli"), u"/opt/VELNOR");
    EXPECT_EQ(GetDirectoryName(u"C:\\x\\y.exe"), u"C:\\x");
    EXPECT_EQ(GetDirectoryName(u"plain"), u"");
}

TEST(CommandLine, UsageIsTheDocumentedText) {
    std::ostringstream out;
    PrintUsage(out);
    const std::string text = out.str();
    EXPECT_EQ(text.rfind("VELNOR Connector: Command-Line Management Tool\n\nInvalid command-line "
                         "arguments.\nSwitches:\n",
                         0),
              0u);
    EXPECT_NE(text.find("  update --state=\"db\"\t\t\t\t\t   : Get definition state\n"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("  /definitionState                          : Get definition "
                               "state\n\n"));

    // Asked for, it is the same switches without the complaint, and the exit statuses.
    std::ostringstream help;
    PrintHelp(help);
    EXPECT_EQ(help.str().find("Invalid"), std::string::npos);
    const size_t switches = text.find("Switches:\n");
    EXPECT_NE(help.str().find(text.substr(switches)), std::string::npos);
    EXPECT_NE(help.str().find("Exit status:\n  0  "), std::string::npos) << help.str();
    EXPECT_NE(help.str().find("\n  2  a scan found a threat"), std::string::npos);
}

// Minimal event arguments for the handler: objects on the test's stack, never counted, with
// the dispatch part unused. `I` is the interface an argument answers for.
template <class I>
struct StackArgument : I {
    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = iid == I::kIid ? this : nullptr;
        return *object ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                   uint32_t*) override {
        return E_NOTIMPL;
    }
};

struct Threat final : StackArgument<IMalwareSignature> {
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    HRESULT get_ThreatName(BSTR* ret) override {
        *ret = SysAllocString(u"Test.Threat");
        return S_OK;
    }
};

struct FileEnd final : StackArgument<IFileEndEventArgument> {
    FileEnd(int64_t task, std::u16string path, HRESULT threat)
        : task(task), path(std::move(path)), threat(threat) {}
    HRESULT get_Type(ScanTypeConnector* ret) override {
        *ret = ScanTypeCustom;
        return S_OK;
    }
    HRESULT get_TaskId(int64_t* ret) override {
        *ret = task;
        return S_OK;
    }
    HRESULT get_MaxProgress(int64_t* ret) override { return *ret = 10000, S_OK; }
    HRESULT get_Path(BSTR* ret) override {
        *ret = SysAllocStringLen(path.data(), static_cast<uint32_t>(path.size()));
        return S_OK;
    }
    HRESULT get_Progress(int64_t* ret) override { return *ret = 0, S_OK; }
    HRESULT get_Threat(IMalwareSignature** ret) override {
        *ret = threat == S_OK ? &signature : nullptr;
        return threat;
    }
    int64_t task;
    std::u16string path;
    HRESULT threat;
    Threat signature;
};

struct TaskEnd final : StackArgument<ITaskEndEventArgument> {
    explicit TaskEnd(int64_t task) : task(task) {}
    HRESULT get_Type(ScanTypeConnector* ret) override { return *ret = ScanTypeCustom, S_OK; }
    HRESULT get_TaskId(int64_t* ret) override { return *ret = task, S_OK; }
    HRESULT get_MaxProgress(int64_t* ret) override { return *ret = 0, S_OK; }
    HRESULT get_StartTime(int64_t* ret) override { return *ret = 0, S_OK; }
    HRESULT get_EndTime(int64_t* ret) override { return *ret = 0, S_OK; }
    HRESULT get_ScannedObjectCount(int64_t* ret) override { return *ret = 0, S_OK; }
    HRESULT get_InfectedObjectCount(int64_t* ret) override { return *ret = 0, S_OK; }
    int64_t task;
};

// A task end as a connector that tells how the task ended gives it.
struct TaskEndTold final : StackArgument<ITaskEndEventArgument2> {
    TaskEndTold(int64_t task, ScanEndState state, int64_t scanned) : task(task), state(state), scanned(scanned) {}
    HRESULT get_Type(ScanTypeConnector* ret) override { return *ret = ScanTypeCustom, S_OK; }
    HRESULT get_TaskId(int64_t* ret) override { return *ret = task, S_OK; }
    HRESULT get_MaxProgress(int64_t* ret) override { return *ret = 0, S_OK; }
    HRESULT get_StartTime(int64_t* ret) override { return *ret = 0, S_OK; }
    HRESULT get_EndTime(int64_t* ret) override { return *ret = 0, S_OK; }
    HRESULT get_ScannedObjectCount(int64_t* ret) override { return *ret = scanned, S_OK; }
    HRESULT get_InfectedObjectCount(int64_t* ret) override { return *ret = 0, S_OK; }
    HRESULT get_EndState(ScanEndState* ret) override { return *ret = state, S_OK; }
    int64_t task;
    ScanEndState state;
    int64_t scanned;
};

struct UpdateEnd final : StackArgument<IUpdateEndEventArgument> {
    explicit UpdateEnd(UpdateEndResult result) : result(result) {}
    HRESULT get_Result(UpdateEndResult* ret) override { return *ret = result, S_OK; }
    UpdateEndResult result;
};

struct Lines final : Velnor::detail::ILogWriter {
    void Write(const std::u16string& line) override { written.push_back(line); }
    std::vector<std::u16string> written;
};

// The service may end a task before the tool knows its id: what came first is kept, other
// tasks' results are not printed, and the end is not missed.
TEST(ScanHandler, ResultsAndTheEndThatCameBeforeTheTaskIdAreKept) {
    auto lines = std::make_shared<Lines>();
    std::ostringstream out;
    VelnorEventHandler handler(lines, out);
    FileEnd clean(5, u"/t/clean%s", S_FALSE), infected(5, u"/t/bad", S_OK),
        broken(5, u"/t/unreadable", E_FAIL), other(6, u"/other", S_FALSE);
    TaskEnd end(5), otherEnd(6);
    handler.OnFileEnd(&clean);
    handler.OnFileEnd(&other);
    handler.OnFileEnd(&infected);
    handler.OnTaskEnd(&otherEnd);
    handler.OnTaskEnd(&end);
    EXPECT_EQ(out.str(), "");
    handler.SetCurrentTask(5);
    EXPECT_EQ(handler.WaitForEnd(std::chrono::milliseconds(0)), VelnorEventHandler::WaitResult::Ended);
    EXPECT_EQ(out.str(), "CLEAN||/t/clean%s\nINFECTED|Test.Threat|/t/bad\n");
    ASSERT_EQ(lines->written.size(), 1u);
    EXPECT_TRUE(lines->written[0].ends_with(u"\t/t/bad\tTest.Threat"));
    EXPECT_EQ(lines->written[0].size(), 19u + 1 + 6 + 1 + 11);  // time, path, threat

    // Known task: printed as it comes; another task's end does not end the wait.
    VelnorEventHandler live(lines, out);
    live.SetCurrentTask(5);
    out.str("");
    live.OnFileEnd(&broken);
    live.OnFileEnd(&other);
    live.OnTaskEnd(&otherEnd);
    EXPECT_EQ(live.WaitForEnd(std::chrono::milliseconds(10)),
              VelnorEventHandler::WaitResult::TimedOut);
    EXPECT_EQ(out.str(), "ERROR||/t/unreadable\n");
    EXPECT_EQ(live.Unscanned(), 1) << "what makes the scan fail";
    EXPECT_EQ(handler.Unscanned(), 0) << "another task's unreadable file is not the tool's";
    live.OnConnectionBroken();
    EXPECT_EQ(live.WaitForEnd(std::chrono::seconds(10)), VelnorEventHandler::WaitResult::Broken);
}

// A scan that did not run to its end is never told as one that did: the handler keeps how
// the tool's task ended (also when the end came before the task id), and the tool's line
// says so with what it scanned; an end that cannot tell is taken as finished.
TEST(ScanHandler, HowTheToolsTaskEndedIsKeptAndTold) {
    auto lines = std::make_shared<Lines>();
    std::ostringstream out;
    TaskEndTold cut(5, ScanEndServiceStopped, 64442), other(6, ScanEndFinished, 1);
    VelnorEventHandler early(lines, out);
    early.OnTaskEnd(&cut);
    early.OnTaskEnd(&other);
    early.SetCurrentTask(5);
    EXPECT_EQ(early.EndState(), ScanEndServiceStopped);
    EXPECT_EQ(early.ScannedAtEnd(), 64442);
    VelnorEventHandler live(lines, out);
    live.SetCurrentTask(6);
    live.OnTaskEnd(&cut);  // another task's
    live.OnTaskEnd(&other);
    EXPECT_EQ(live.EndState(), ScanEndFinished);
    TaskEnd plain(7);
    VelnorEventHandler older(lines, out);
    older.SetCurrentTask(7);
    older.OnTaskEnd(&plain);
    EXPECT_EQ(older.WaitForEnd(std::chrono::milliseconds(0)), VelnorEventHandler::WaitResult::Ended);
    EXPECT_EQ(older.EndState(), ScanEndFinished);

    const std::pair<int32_t, const char*> texts[] = {
        {ScanEndStopped, "Scan stopped by a user before its end; 64442 objects scanned until then."},
        {ScanEndServiceStopped,
         "Scan not finished: the protection service stopped; 64442 objects scanned until then."},
        {ScanEndCutShort,
         "Scan not finished: the protection service ended unexpectedly; 64442 objects scanned until "
         "then."},
        {ScanEndFailed, "Scan not finished: an error ended it; 64442 objects scanned until then."},
        {ScanEndNothingToScan, "Scan found nothing to scan: no local file system was found."},
        {9, "Scan not finished; 64442 objects scanned until then."},
    };
    for (const auto& [state, text] : texts) EXPECT_EQ(ConnectorCli::ScanNotFinishedLine(state, 64442), text);
    EXPECT_EQ(ConnectorCli::ScanEndText(ScanEndFinished), "");
}

// The tool follows the update run it asked for: an end before it asked is another run's;
// the first end after it is the one told, through the sink as the connector fires it; a
// broken connection ends the wait.
TEST(UpdateHandler, TheFirstRunEndAfterTheRequestIsTheOneTold) {
    auto lines = std::make_shared<Lines>();
    std::ostringstream out;
    auto handler = std::make_shared<VelnorEventHandler>(lines, out);
    auto* sink = new EventHandler(handler);
    UpdateEnd before(UpdateEndApplied), failed(UpdateEndFailed), later(UpdateEndUpToDate);
    const auto fire = [&](UpdateEnd& end) {
        VARIANT argument;
        VariantInit(&argument);
        argument.vt = VT_DISPATCH;
        argument.pdispVal = &end;
        DISPPARAMS one{&argument, nullptr, 1, 0};
        return sink->Invoke(Velnor::ConnectorEvents::kOnUpdateEnd, GUID_NULL, 0, DISPATCH_METHOD, &one, nullptr,
                            nullptr, nullptr);
    };
    UpdateEndResult result = UpdateEndApplied;
    EXPECT_EQ(fire(before), S_OK);
    handler->ExpectUpdateEnd();
    EXPECT_EQ(handler->WaitForUpdateEnd(std::chrono::milliseconds(10), &result),
              VelnorEventHandler::WaitResult::TimedOut);
    fire(failed);
    fire(later);
    EXPECT_EQ(handler->WaitForUpdateEnd(std::chrono::milliseconds(0), &result), VelnorEventHandler::WaitResult::Ended);
    EXPECT_EQ(result, UpdateEndFailed);
    handler->ExpectUpdateEnd();
    handler->OnConnectionBroken();
    EXPECT_EQ(handler->WaitForUpdateEnd(std::chrono::seconds(10), &result), VelnorEventHandler::WaitResult::Broken);
    sink->Release();
}

TEST(ScanSink, HandsTheEventsToTheHandler) {
    struct Counting : Velnor::IConnectorEventHandler {
        HRESULT OnFileEnd(IFileEndEventArgument*) override { return ++ends, S_OK; }
        int ends = 0;
    };
    auto handler = std::make_shared<Counting>();
    auto* sink = new EventHandler(handler);
    FileEnd file(1, u"/x", S_FALSE);
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_DISPATCH;
    argument.pdispVal = &file;
    DISPPARAMS one{&argument, nullptr, 1, 0}, none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(sink->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(handler->ends, 1);
    EXPECT_EQ(sink->Invoke(7, GUID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(sink->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              E_INVALIDARG);
    void* events = nullptr;
    EXPECT_EQ(sink->QueryInterface(_IConnectorEvents::kIid, &events), S_OK);
    sink->Release();
    sink->Release();
}

TEST(LogFileWriter, WritesOnlyToARegularFileItOpenedWithoutFollowingLinks) {
    testing_support::TempFolder folder;
    {
        Velnor::detail::LogFileWriterImpl writer(platform::FromUtf8(folder.Join("scan.log")));
        writer.Write(u"one\t/a%s\tT");
        writer.Write(u"zwei ü");
    }
    std::ifstream in(folder.Join("scan.log"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "one\t/a%s\tT\nzwei \xC3\xBC\n");
    {
        // Opening again truncates.
        Velnor::detail::LogFileWriterImpl writer(platform::FromUtf8(folder.Join("scan.log")));
        EXPECT_TRUE(writer.IsOpen());
    }
    struct stat info {};
    ::stat(folder.Join("scan.log").c_str(), &info);
    EXPECT_EQ(info.st_size, 0);

    folder.WriteFile("target", "keep");
    ASSERT_EQ(::symlink(folder.Join("target").c_str(), folder.Join("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(folder.Join("fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "fifo"}) {
        Velnor::detail::LogFileWriterImpl writer(platform::FromUtf8(folder.Join(name)));
        EXPECT_FALSE(writer.IsOpen()) << name;
        writer.Write(u"planted");
    }
    std::ifstream target(folder.Join("target"));
    std::string kept;
    target >> kept;
    EXPECT_EQ(kept, "keep");
    EXPECT_FALSE(Velnor::detail::LogFileWriterImpl(u"").IsOpen());
}

}  // namespace
