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
#include <iterator>
#include <thread>

namespace gui_test {

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& output_file, const testing_support::PrivateNetwork* network) {
    pid_t child = ::fork();
    if (child != 0) return child;
    if (network != nullptr && !network->Enter()) ::_exit(126);
    const int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
    }
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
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
    const std::filesystem::path run = std::filesystem::path(root) / "run/velnor";
    std::filesystem::create_directories(run);
    std::ofstream(run / "vfsflt.pid") << ::getpid() << "\n";
    return true;
}

pid_t StartService(const std::string& bin, const std::string& root,
                   const testing_support::PrivateNetwork& network, std::chrono::milliseconds within) {
    const std::string log = root + "/service.log";
    std::remove(log.c_str());
    const pid_t runner = Spawn({bin + "/velnor-service-runner", bin + "/Velnor.Windows.Service"},
                               {{"VELNOR_ROOT", root}}, log, &network);
    const std::string filterReady = root + "/run/velnor/drivers/vnetflt.ready";
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(log);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        // Web protection is on once the network filter is ready.
        if (text.find("Service start end") != std::string::npos && ::access(filterReady.c_str(), F_OK) == 0)
            return runner;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop(runner);
    return -1;
}

XServer::XServer() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string fd = std::to_string(ready[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x600x24",
                 "-nolisten", "tcp", nullptr);
        ::_exit(127);
    }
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
