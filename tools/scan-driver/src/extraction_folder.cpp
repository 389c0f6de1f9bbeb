#include "velnor/scan_driver/extraction_folder.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/locations.h"

namespace Velnor::ScanDriver {

namespace {

// The signals that end a run from outside. They are blocked in every thread and taken by
// one waiting thread, which removes the folder before the process ends as the signal
// would have ended it.
sigset_t EndingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    return set;
}

void RemoveTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

ExtractionFolder::ExtractionFolder() {
    if (!platform::RootPrefix().empty() || !platform::OwnScanTemp().empty()) return;
    // Blocked before the folder exists, so that no signal can end the run between the
    // two and leave it behind.
    const sigset_t ending = EndingSignals();
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && base[0] == '/' ? base : "/tmp") + "/velnor-scan-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        const int error = errno;
        pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
        throw std::runtime_error("cannot make a private folder " + pattern + ": " +
                                 std::strerror(error));
    }
    path_ = pattern;
    ::setenv(platform::locations::kScanTempVariable, path_.c_str(), 1);
    std::thread([path = path_, ending] {
        int signal = 0;
        if (sigwait(&ending, &signal) != 0) return;
        RemoveTree(path);
        // Members being written right now may have landed after the first pass.
        RemoveTree(path);
        ::signal(signal, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);
    }).detach();
}

ExtractionFolder::~ExtractionFolder() {
    if (path_.empty()) return;
    RemoveTree(path_);
    ::unsetenv(platform::locations::kScanTempVariable);
}

}  // namespace Velnor::ScanDriver
