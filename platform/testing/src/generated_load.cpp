#include "platform/testing/generated_load.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace testing_support {

void GeneratedLoad::Start(size_t processes) {
    if (processes == 0) processes = 2 * size_t(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    for (size_t i = 0; i < processes; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (uint64_t spin = 0;; ++spin) asm volatile("" : "+r"(spin));
        }
        if (child > 0) children_.push_back(child);
    }
}

void GeneratedLoad::Stop() {
    for (pid_t child : children_) ::kill(child, SIGKILL);
    for (pid_t child : children_) ::waitpid(child, nullptr, 0);
    children_.clear();
}

}  // namespace testing_support
