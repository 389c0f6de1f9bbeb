#include "commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "kestrin/module_path.h"
#include "password_command.h"
#include "platform/locations.h"
#include "platform/text.h"

extern char** environ;

namespace Velnor {

Connector::~Connector() {
    if (sink) sink->Unadvise();
    sink.Reset();
    connector.Reset();
}

}  // namespace Velnor

namespace ConnectorCli {

namespace {

std::string Utf8(const std::u16string& text) { return platform::ToUtf8(text); }

// True when the call succeeded. When it failed because the service is away, the reason is
// printed first, so that the "FAILED" that follows does not stand alone.
bool Check(HRESULT hr, std::ostream& out) {
    if (hr == Velnor::ConnectorErrors::kServiceNotRunning) {
        SayServiceNotRunning(out);
    } else if (hr == Velnor::ConnectorErrors::kServiceNoAnswer) {
        out << "The protection service did not answer in time, or the connection to it broke."
            << std::endl;
    }
    return SUCCEEDED(hr);
}

std::u16string TakeText(BSTR text) {
    std::u16string result(platform::com::BstrView(text));
    SysFreeString(text);
    return result;
}

// The service resolves paths itself, from its own working folder: a relative path would
// name something else there.
std::u16string AbsolutePath(const std::u16string& path) {
    std::error_code error;
    std::filesystem::path native(platform::ToUtf8(path));
    if (native.is_absolute()) return path;
    std::filesystem::path absolute = std::filesystem::absolute(native, error);
    if (error) return path;
    return platform::FromUtf8(absolute.lexically_normal().string());
}

// Waits with `wait` for the end of what the tool follows (its scan, an update run). Every
// 30 s without it, the service must still answer; a broken connection ends the wait at
// once, and is said. True once it ended.
template <class Wait>
bool FollowToEnd(IConnector* connector, const Wait& wait, const char* what, std::ostream& out) {
    for (;;) {
        switch (wait(kScanCheckInterval)) {
            case VelnorEventHandler::WaitResult::Ended:
                return true;
            case VelnorEventHandler::WaitResult::Broken:
                out << "The connection to the protection service broke before the " << what << " ended."
                    << std::endl;
                return false;
            case VelnorEventHandler::WaitResult::TimedOut: {
                RealTimeProtectionState state;
                if (!Check(connector->GetRealTimeProtectionState(&state), out)) return false;
                break;
            }
        }
    }
}

bool WaitForScan(IConnector* connector, VelnorEventHandler& handler, int64_t taskId,
                 std::ostream& out) {
    handler.SetCurrentTask(taskId);
    return FollowToEnd(
        connector, [&](std::chrono::milliseconds limit) { return handler.WaitForEnd(limit); }, "scan", out);
}

// Asks for an update and follows the run to its end, which the exit status tells.
bool RunUpdate(IConnector* connector, VelnorEventHandler& handler, std::ostream& out) {
    handler.ExpectUpdateEnd();
    if (!Check(connector->UpdateDatabase(), out)) return false;
    UpdateEndResult result = UpdateEndFailed;
    if (!FollowToEnd(
            connector,
            [&](std::chrono::milliseconds limit) { return handler.WaitForUpdateEnd(limit, &result); },
            "update", out)) {
        return false;
    }
    out << UpdateEndText(result) << std::endl;
    return result == UpdateEndApplied || result == UpdateEndUpToDate;
}

bool RunScan(Velnor::Connector& holder, VelnorEventHandler& handler, const ParsedCommandLine& line,
             std::ostream& out) {
    const std::u16string type = FindOption(line, u"type").value;
    int64_t taskId = 0;
    HRESULT hr;
    if (EqualsIgnoreCase(type, u"quick")) {
        hr = holder.connector->Scan(ScanTypeQuick, nullptr, &taskId);
    } else if (EqualsIgnoreCase(type, u"full")) {
        hr = holder.connector->Scan(ScanTypeFull, nullptr, &taskId);
    } else if (EqualsIgnoreCase(type, u"custom") && HasOption(line, u"path")) {
        const std::u16string path = AbsolutePath(FindOption(line, u"path").value);
        platform::com::UniqueBstr text = platform::com::MakeBstr(path);
        hr = holder.connector->ScanCustomPath(text.get(), &taskId);
    } else {
        PrintUsage(out);
        return false;
    }
    if (!Check(hr, out) || hr != S_OK) return false;
    return WaitForScan(holder.connector.Get(), handler, taskId, out);
}

bool RunLog(Velnor::Connector& holder, const ParsedCommandLine& line, std::ostream& out) {
    const std::u16string type = FindOption(line, u"type").value;
    const std::u16string output = FindOption(line, u"output").value;
    platform::com::ComPtr<IScanInfo> info;
    HRESULT hr;
    bool header = true;
    if (EqualsIgnoreCase(type, u"all")) {
        header = false;
        hr = holder.connector->GetAllScanInfo(info.Put());
    } else if (EqualsIgnoreCase(type, u"quick")) {
        hr = holder.connector->GetLastScanInfo(ScanTypeQuick, info.Put());
    } else if (EqualsIgnoreCase(type, u"full")) {
        hr = holder.connector->GetLastScanInfo(ScanTypeFull, info.Put());
    } else if (EqualsIgnoreCase(type, u"custom")) {
        hr = holder.connector->GetLastScanInfo(ScanTypeCustom, info.Put());
    } else if (EqualsIgnoreCase(type, u"realTime")) {
        hr = holder.connector->GetLastScanInfo(ScanTypeRealTime, info.Put());
    } else {
        PrintUsage(out);
        return false;
    }
    if (!Check(hr, out) || !info) return false;
    PrintScanLog(info.Get(), header, output, out);
    return true;
}

bool RunSlashCommand(Velnor::Connector& holder, const ParsedCommandLine& line, std::ostream& out) {
    const std::u16string first = line.options.empty() ? std::u16string() : line.options[0].name;
    IConnector* c = holder.connector.Get();
    if (EqualsIgnoreCase(line.command, u"/av")) {
        if (EqualsIgnoreCase(first, u"/state")) return PrintProtectionState(c, out);
        if (EqualsIgnoreCase(first, u"/enable")) {
            return Check(c->SetRealTimeProtectionState(RealTimeProtectionStateEnabled, 0), out);
        }
        return false;
    }
    if (EqualsIgnoreCase(line.command, u"/definitionState")) return PrintDatabaseInfo(c, out);
    if (EqualsIgnoreCase(line.command, u"/update")) return Check(c->UpdateDatabase(), out);
    if (EqualsIgnoreCase(line.command, u"/enable")) {
        // The update's outcome is not examined, but a service that is away is said once.
        const HRESULT update = EqualsIgnoreCase(first, u"/update") ? c->UpdateDatabase() : S_OK;
        if (update == Velnor::ConnectorErrors::kServiceNotRunning) return Check(update, out);
        return Check(c->SetRealTimeProtectionState(RealTimeProtectionStateEnabled, 0), out);
    }
    if (EqualsIgnoreCase(line.command, u"/launch") && EqualsIgnoreCase(first, u"/av")) {
        LaunchGui(u"");
        return false;
    }
    return false;
}

bool Bare(const ParsedCommandLine& line, const std::u16string& name) {
    return HasOption(line, name) && FindOption(line, name).value.empty();
}

}  // namespace

void SayServiceNotRunning(std::ostream& out) {
    out << "The protection service is not running: nothing answers on "
        << platform::UnderRoot(platform::locations::kRunFolder)
        << "/velnor. As root, \"systemctl start VelnorService\" (or \"service velnor start\") "
           "starts it."
        << std::endl;
}

Velnor::Connector CreateConnector(std::shared_ptr<VelnorEventHandler> handler) {
    Velnor::Connector holder;
    IConnector* connector = nullptr;
    if (FAILED(CoCreateInstance(Velnor::ConnectorIds::kConnector, nullptr, CLSCTX_INPROC_SERVER,
                                IConnector::kIid, reinterpret_cast<void**>(&connector))) ||
        connector == nullptr) {
        return holder;
    }
    holder.connector = platform::com::ComPtr<IConnector>::Attach(connector);
    holder.handler = handler;
    holder.sink = platform::com::ComPtr<EventHandler>::Attach(new EventHandler(handler));
    if (!holder.sink->Advise(connector)) holder.sink.Reset();
    return holder;
}

bool RunCommand(const std::vector<std::u16string>& arguments, std::ostream& out, bool* detected) {
    const ParsedCommandLine line = ParseArguments(arguments);
    if (line.command.empty()) {
        PrintUsage(out);
        return false;
    }
    // The settings password goes to the service's request socket alone: the connector has
    // no call for it.
    if (!line.slashMode && line.command == u"password") {
        return RunPasswordCommand(line, STDIN_FILENO, out, std::cerr);
    }
    std::shared_ptr<Velnor::detail::ILogWriter> writer;
    const std::u16string logPath = FindOption(line, u"log").value;
    if (line.command == u"scan" && !logPath.empty()) {
        writer = std::make_shared<Velnor::detail::LogFileWriterImpl>(logPath);
    } else {
        writer = std::make_shared<Velnor::detail::LogNullWriterImpl>();
    }
    auto handler = std::make_shared<VelnorEventHandler>(writer, out);
    Velnor::Connector holder = CreateConnector(handler);
    if (!holder.connector) {
        out << "VELNOR Connector could not be initialized." << std::endl;
        return false;
    }
    if (line.slashMode) return RunSlashCommand(holder, line, out);

    IConnector* c = holder.connector.Get();
    if (line.command == u"protection") {
        if (Bare(line, u"enable")) {
            return Check(c->SetRealTimeProtectionState(RealTimeProtectionStateEnabled, 0), out);
        }
        if (Bare(line, u"state")) return PrintProtectionState(c, out);
        return false;
    }
    if (line.command == u"update") {
        if (HasOption(line, u"state") && EqualsIgnoreCase(FindOption(line, u"state").value, u"db")) {
            return PrintDatabaseInfo(c, out);
        }
        if (Bare(line, u"apply")) return RunUpdate(c, *handler, out);
        return false;
    }
    if (line.command == u"scan") {
        const bool ran = RunScan(holder, *handler, line, out);
        const bool found = ran && handler->Detected();
        if (detected != nullptr) *detected = found;
        // A scan cut short holds no verdict on what it did not reach: said, and failed unless
        // what it reached held a threat.
        if (ran && handler->EndState() != ScanEndFinished) {
            out << ScanNotFinishedLine(handler->EndState(), handler->ScannedAtEnd()) << std::endl;
            if (!found) return false;
        }
        // A path that was not scanned holds no verdict: the scan did not do what was asked.
        // One the service leaves out on purpose is said with why, for its ERROR line alone
        // does not tell it from a file that could not be read.
        for (const std::u16string& path : handler->LeftOut()) {
            out << Utf8(path)
                << " was not scanned: the service's scans leave out the suite's own folders (its install "
                   "folder and its data folder)."
                << std::endl;
        }
        if (ran && !found && handler->Unscanned() > 0) {
            out << "Not every path could be scanned: the ERROR lines name them." << std::endl;
            return false;
        }
        return ran;
    }
    if (line.command == u"log") return RunLog(holder, line, out);
    PrintUsage(out);
    return false;
}

int Main(int argc, char** argv, std::ostream& out) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintHelp(out);
        return kExitSuccess;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        out << "COM initialization failed." << std::endl;
        return kExitFailed;
    }
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(platform::FromUtf8(argv[i]));
    bool succeeded = false;
    bool detected = false;
    try {
        succeeded = RunCommand(arguments, out, &detected);
    } catch (const std::exception&) {
        succeeded = false;
    }
    if (!succeeded) out << std::endl << "FAILED" << std::endl;
    CoUninitialize();
    if (!succeeded) return kExitFailed;
    return detected ? kExitDetected : kExitSuccess;
}

namespace {

// The usage's switches, from "Switches:" on.
constexpr const char* kSwitchLines[] = {
    "Switches:",
    "  protection --state                        : Get real-time protection state",
    "  protection --enable                       : Enable real-time protection",
    "  scan --type=\"<Scan Type>\" --path=\"<Scan path>\" --log=\"<Path>\"  : Perform scan "
    "with optional log path (Scan Type: quick, full, custom)",
    "  update --state=\"db\"\t\t\t\t\t   : Get definition state",
    "  update --apply --path=\"<Update file path>\"     : Update VELNOR with update file "
    "path(optional)",
    "  log --type=\"<Scan Type>\" --output=\"<Path>\": Get scan log with optional output "
    "path. If Scan Type is provided other",
    "                                              than \"all\", only last scan log will "
    "be listed.",
    "                                              (Scan Type: quick, full, custom, "
    "realtime, all)",
    "",
    "Deprecated Command Line Switches:",
    "  /av /state                                : Get real-time protection state",
    "  /av /enable                               : Enable real-time protection",
    "  /definitionState                          : Get definition state",
    "",
};

constexpr char kTitle[] = "VELNOR Connector: Command-Line Management Tool";

}  // namespace

void PrintUsage(std::ostream& out) {
    out << kTitle << std::endl << std::endl << "Invalid command-line arguments." << std::endl;
    for (const char* line : kSwitchLines) out << line << std::endl;
}

void PrintHelp(std::ostream& out) {
    out << kTitle << std::endl << std::endl;
    for (const char* line : kSwitchLines) out << line << std::endl;
    static const char* const kExitLines[] = {
        "  password --set                            : Set the settings password, read from",
        "                                              standard input (root and administrators)",
        "  --help                                    : Show this text",
        "",
        "Exit status:",
        "  0  the command succeeded; a scan ran to its end and found no threat; an update put",
        "     an update in place or found the signature set up to date",
        "  1  the command failed or was not understood, or a scan found no threat but could not",
        "     scan a path (its ERROR|| line names it) or did not run to its end (a line says so),",
        "     or an update failed or has no update server (a line says why); the output ends",
        "     with \"FAILED\"",
        "  2  a scan found a threat (its INFECTED| lines name it), whether it ran to its end or",
        "     not (a line says so)",
    };
    for (const char* line : kExitLines) out << line << std::endl;
}

bool PrintProtectionState(IConnector* connector, std::ostream& out) {
    RealTimeProtectionState state = RealTimeProtectionStateUndefined;
    if (!Check(connector->GetRealTimeProtectionState(&state), out)) return false;
    switch (state) {
        case RealTimeProtectionStateEnabled: out << "Enabled" << std::endl; break;
        case RealTimeProtectionStateDisabled: out << "Disabled" << std::endl; break;
        case RealTimeProtectionStateSuspended: out << "Suspended" << std::endl; break;
        default: out << "Undefined" << std::endl; break;
    }
    return true;
}

bool PrintDatabaseInfo(IConnector* connector, std::ostream& out) {
    platform::com::ComPtr<IDatabaseInfo> info;
    if (!Check(connector->GetDatabaseInfo(DatabaseTypeMalware, info.Put()), out) || !info) return false;
    int64_t created = 0, updated = 0;
    LONG version = 0;
    if (FAILED(info->get_CreationTime(&created)) || FAILED(info->get_UpdateTime(&updated))) {
        return false;
    }
    if (FAILED(info->get_Version(&version))) return false;
    out << "Creation time: " << Utf8(FormatLocalTime(created)) << std::endl;
    out << "Update time  : " << Utf8(FormatLocalTime(updated)) << std::endl;
    out << "Version      : " << version << std::endl;
    return true;
}

std::string ScanEndText(int32_t endState) {
    switch (endState) {
        case ScanEndFinished: return {};
        case ScanEndStopped: return "stopped by a user before its end";
        case ScanEndServiceStopped: return "not finished: the protection service stopped";
        case ScanEndCutShort: return "not finished: the protection service ended unexpectedly";
        case ScanEndFailed: return "not finished: an error ended it";
        case ScanEndNothingToScan: return "found nothing to scan: no local file system was found";
        default: return "not finished";
    }
}

std::string UpdateEndText(int32_t result) {
    switch (result) {
        case UpdateEndApplied: return "The update is in place.";
        case UpdateEndUpToDate: return "The signature set is up to date: the update server has nothing newer.";
        case UpdateEndNotSetUp:
            return "No update server is set, so signature updates are off: updateServers in "
                   "/etc/VELNOR/velnor.conf names one.";
        default:
            return "The update failed: the update server could not be reached, or what it sent was "
                   "refused; the signature set stays as it was (the service's log says more).";
    }
}

std::string ScanNotFinishedLine(int32_t endState, int64_t scanned) {
    if (endState == ScanEndNothingToScan) return "Scan " + ScanEndText(endState) + ".";
    return "Scan " + ScanEndText(endState) + "; " + std::to_string(scanned) +
           " objects scanned until then.";
}

bool PrintScanLog(IScanInfo* info, bool withHeader, const std::u16string& outputPath,
                  std::ostream& out) {
    Velnor::detail::LogFileWriterImpl writer(outputPath);
    platform::com::ComPtr<IScanLogCollection> log;
    LONG count = 0;
    if (FAILED(info->get_Log(log.Put())) || !log || FAILED(log->get_Count(&count))) return false;
    if (withHeader) {
        int64_t start = 0, end = 0;
        if (FAILED(info->get_StartTime(&start)) || FAILED(info->get_EndTime(&end))) return false;
        // A scan that did not run to its end says so, and what it scanned until then.
        ScanEndState state = ScanEndFinished;
        int64_t scanned = 0;
        platform::com::ComPtr<IScanInfo2> told;
        if (SUCCEEDED(info->QueryInterface(IScanInfo2::kIid, told.PutVoid())) && told &&
            (FAILED(told->get_EndState(&state)) || FAILED(told->get_ScannedObjectCount(&scanned)))) {
            state = ScanEndFinished;
        }
        if (start > 0 && end > 0) {
            out << "Start time: " << Utf8(FormatLocalTime(start)) << std::endl;
            out << "End time  : " << Utf8(FormatLocalTime(end)) << std::endl;
            if (state != ScanEndFinished) {
                out << "State     : " << ScanEndText(state) << std::endl;
                out << "Scanned   : " << scanned << std::endl;
            }
            out << "Infected  : " << count << std::endl;
            out << std::endl;
        }
    }
    for (LONG i = 0; i < count; ++i) {
        platform::com::ComPtr<IScanLogItem> item;
        if (FAILED(log->get_Item(i, item.Put())) || !item) continue;
        BSTR objectName = nullptr, threatName = nullptr;
        ScanLogSuggestedAction action = ScanLogSuggestedActionQuarantine;
        int64_t created = 0;
        if (FAILED(item->get_ObjectName(&objectName))) continue;
        std::u16string object = TakeText(objectName);
        if (FAILED(item->get_ThreatName(&threatName))) continue;
        std::u16string threat = TakeText(threatName);
        if (FAILED(item->get_Action(&action)) || FAILED(item->get_CreationTime(&created))) continue;
        const char16_t* actionText = u"Quarantined";
        if (action == 1) actionText = u"Deleted";
        if (action == 2) actionText = u"Restored";
        if (action == 3) actionText = u"Whitelisted";
        // Names go in as values, never as a format: a "%" in a path prints as itself.
        const std::u16string text = FormatLocalTime(created) + u"\t\"" + object + u"\"\t[" +
                                    threat + u"]\t" + actionText;
        out << Utf8(text) << std::endl;
        writer.Write(text);
    }
    return true;
}

bool LaunchGui(const std::u16string& argument) {
    std::u16string module = GetCurrentModulePath();
    while (!module.empty() && module.back() == u'\0') module.pop_back();
    const std::string program = Utf8(GetDirectoryName(module) + u"/Velnor.Gui");
    std::string text = Utf8(argument);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    if (!text.empty()) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // The window program's own messages must not mix with the lines scripts read from this
    // tool, so it gets none of the tool's standard streams.
    posix_spawn_file_actions_t streams;
    ::posix_spawn_file_actions_init(&streams);
    for (int fd : {0, 1, 2}) {
        ::posix_spawn_file_actions_addopen(&streams, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                           0);
    }
    // The outcome is not examined: the tool reports this deprecated form as failed anyway.
    ::posix_spawn(&child, program.c_str(), &streams, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&streams);
    return false;
}

}  // namespace ConnectorCli
