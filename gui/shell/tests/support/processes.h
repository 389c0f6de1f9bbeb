// Child processes for the program tests: the program under test, an X server of the test's
// own, and the real service run through the service runner, each ended by the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/private_network.h"

namespace gui_test {

// Starts argv with the extra environment, inside `network` when one is given; -1 when fork
// fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& output_file = "/dev/null",
            const testing_support::PrivateNetwork* network = nullptr);
// The exit status (128 + signal for a signal), or -1 when it did not end in time.
int WaitExit(pid_t pid, std::chrono::milliseconds within = std::chrono::seconds(60));
// SIGTERM, then waits for it.
void Stop(pid_t pid);

// Installs the service program from `bin` into VELNOR_ROOT `root` (its --install, output to
// root/install.log), with the bundled signature set when the build has one. False when the
// install failed.
bool InstallService(const std::string& bin, const std::string& root);

// Starts the real service program through the service runner from `bin`, with VELNOR_ROOT
// `root`, inside `network` (so the network filter it starts never reaches the machine's
// firewall), its output to root/service.log; waits until the service has started and its
// network filter is ready. The runner's pid; -1 when it did not get there in time (the
// runner is then stopped).
pid_t StartService(const std::string& bin, const std::string& root,
                   const testing_support::PrivateNetwork& network, std::chrono::milliseconds within);

// An Xvfb server on a free display for as long as the object lives.
class XServer {
  public:
    XServer();
    ~XServer();
    bool Running() const { return pid_ > 0 && !display_.empty(); }
    const std::string& Display() const { return display_; }
    // The number of windows whose name is exactly title, by xwininfo.
    int CountWindows(const std::string& title) const;

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace gui_test
