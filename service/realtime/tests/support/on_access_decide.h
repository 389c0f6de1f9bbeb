// The on-access decision as the file filter's reader asks it, for the tests that drive the
// on-access scanner without the filter.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fsreader/open_reader.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "velnor/realtime/on_access_scan.h"

namespace scan_cloud_testing {

// The on-access decision for the file at path, as the file filter asks it, with what it
// leaves for after the verdict done before the return, once the descriptor judged is
// closed. With `nameReads`, the name is read on request through the descriptor, as the
// filter's reader gives it, and each read is counted there.
inline fsprotocol::Verdict Decide(Velnor::Realtime::OnAccessScanner& scanner,
                                  const std::string& path, pid_t opener = ::getpid(),
                                  int* nameReads = nullptr) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Velnor::Realtime::FileScanRequest request;
    request.fd = fd.Get();
    request.path = platform::FromUtf8(path);
    if (nameReads != nullptr) {
        request.path = Velnor::Judging::FileName([fd = fd.Get(), nameReads] {
            ++*nameReads;
            return platform::FromUtf8(fsreader::OpenReader::NameOf(fd).value_or(""));
        });
    }
    request.processId = uint32_t(opener);
    Velnor::Realtime::FileDecision decision = scanner.Decide(request);
    fd.Reset();
    // The reader refuses the open for an infected verdict and lets it go otherwise.
    if (decision.then)
        decision.then(decision.verdict == fsprotocol::Verdict::Infected
                          ? Velnor::Realtime::OpenAnswer::Refused
                          : Velnor::Realtime::OpenAnswer::Allowed);
    return decision.verdict;
}

}  // namespace scan_cloud_testing
