// The processes that run a file, each held by a pidfd opened before it was judged, so that
// a signal sent through it can only reach the process that was judged.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "velnor/threats/quarantine_store.h"

namespace Velnor::Threats {

struct RunningProcess {
    pid_t pid = 0;
    platform::UniqueFd pidfd;
};

// Every process but the excluded that runs the file: its program (/proc/PID/exe) or an
// executable mapping of /proc/PID/maps is that very file (device and inode), or, when the
// file's MD5 is known, its program file has that MD5 (compared without regard to case).
// Only program files of the file's size are hashed, since a machine runs many large
// programs and a digest reads all of one; `engine`'s hash objects make the digests. A path
// names nothing here: a name may stand for another file by now.
std::vector<RunningProcess> FindProcessesRunning(Velnor::Engine::EngineLibrary& engine,
                                                 const PackedIdentity& file,
                                                 const std::set<pid_t>& excluded);

// The process's pidfd, or an invalid descriptor when it is gone.
platform::UniqueFd OpenProcess(pid_t pid);
// The program path of the process (without the kernel's " (deleted)" mark); empty when
// it cannot be read.
std::string ProgramOf(pid_t pid);
// Whether a process of that uid could signal the process itself: the uid is the process's
// real or saved user id (as kill(2) has it for an unprivileged sender).
bool MaySignal(pid_t pid, uid_t uid);
// The user id the process opens files as (its file-system uid); nullopt when it is gone.
std::optional<uid_t> FileSystemUserOf(pid_t pid);
// SIGKILL through the pidfd; true when it was sent.
bool Kill(const RunningProcess& process);
// Waits until each process has ended, or the time runs out.
void WaitEnded(const std::vector<RunningProcess>& processes, int timeoutMs);

}  // namespace Velnor::Threats
