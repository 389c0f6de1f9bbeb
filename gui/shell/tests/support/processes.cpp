#include "support/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/testing/installed_root.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wait_until.h"

namespace gui_test {

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& output_file, const testing_support::PrivateNetwork* network) {
    testing_support::SpawnOptions options;
    options.environment = env;
    // The programs write their log lines to their output too, unless under the journal.
    options.unset = {"JOURNAL_STREAM"};
    options.output = output_file;
    options.network = network;
    return testing_support::Spawn(argv, options).Release();
}

int WaitExit(pid_t pid, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 || std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (WaitExit(pid, std::chrono::seconds(30)) < 0) {
        ::kill(pid, SIGKILL);
        WaitExit(pid, std::chrono::seconds(30));
    }
}

bool InstallService(const std::string& bin, const std::string& root) {
    if (WaitExit(Spawn({bin + "/Velnor.Windows.Service", "--install"}, {{"VELNOR_ROOT", root}},
                       root + "/install.log")) != 0)
        return false;
#ifdef VELNOR_DEFAULT_SIGNATURES
    // The bundled set: without a loaded engine the service rightly reports protection off.
    testing_support::InstallSignatures(root, VELNOR_DEFAULT_SIGNATURES);
#endif
    return true;
}

pid_t StartService(const std::string& bin, const std::string& root,
                   const testing_support::PrivateNetwork& network, std::chrono::milliseconds within) {
    const std::string log = root + "/service.log";
    std::remove(log.c_str());
    const pid_t runner = Spawn({bin + "/velnor-service-runner", bin + "/Velnor.Windows.Service"},
                               {{"VELNOR_ROOT", root}}, log, &network);
    const std::string filterReady = root + "/run/velnor/drivers/vnetflt.ready";
    // Web protection is on once the network filter is ready and a packet thread judges,
    // computer protection once the service's real-time client has reached the file filter.
    if (testing_support::WaitUntil(
            [&] {
                const std::string text = testing_support::ReadWholeFile(log);
                return text.find("Service start end") != std::string::npos &&
                       text.find("the real-time client is connected") != std::string::npos &&
                       text.find("the packet thread runs") != std::string::npos &&
                       ::access(filterReady.c_str(), F_OK) == 0;
            },
            within, std::chrono::milliseconds(20)))
        return runner;
    Stop(runner);
    return -1;
}

XServer::XServer() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    // Only the writing end goes to the server.
    ::fcntl(ready[1], F_SETFD, 0);
    testing_support::SpawnOptions options;
    options.output = "/dev/null";
    // -noreset: by default the server starts over whenever its last client leaves, and
    // drops whoever connects meanwhile; the window counts connect and leave all along.
    pid_ = testing_support::Spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0",
                                   "1024x600x24", "-nolisten", "tcp", "-noreset"},
                                  options)
               .Release();
    // The server holds the only writing end now: should it die first, the read ends.
    ::close(ready[1]);
    // Xvfb writes the display number once it accepts clients.
    char buffer[32] = {};
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof buffer) - 1) {
        const ssize_t n = ::read(ready[0], buffer + got, sizeof buffer - 1 - got);
        if (n <= 0) break;
        got += n;
        if (buffer[got - 1] == '\n') break;
    }
    ::close(ready[0]);
    const std::string number = std::string(buffer, got);
    if (!number.empty() && number.back() == '\n') display_ = ":" + number.substr(0, number.size() - 1);
}

XServer::~XServer() { Stop(pid_); }

int XServer::CountWindows(const std::string& title) const {
    const std::string command = "xwininfo -display " + display_ + " -root -tree 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string output;
    std::array<char, 4096> chunk;
    for (size_t n; (n = ::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) output.append(chunk.data(), n);
    ::pclose(pipe);
    int count = 0;
    const std::string needle = "\"" + title + "\":";
    for (size_t at = output.find(needle); at != std::string::npos; at = output.find(needle, at + 1))
        ++count;
    return count;
}

}  // namespace gui_test
