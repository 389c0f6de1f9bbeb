// The service program's command line:
//   (none)                      service mode, when a service manager started the program
//   --install [--alpha|--beta]  install, update channel 1, 2 (else 3)
//   --install --host H --secret SOURCE [...]
//                               also store the remote management host H and its key; the
//                               key is read from SOURCE: "-" for standard input, or the
//                               path of a file of mode 0600 (never from the command line)
//   --install ... --silentInstall V --scanLogEnable V --installLocation P
//   --uninstall WORD            uninstall (root only); WORD is the marker word, or "-" to
//                               read it from standard input
//   --protect                   (re)install the process-protection driver
//   --help                      the usage
// The exit status is 0 on success, 1 when the work failed or was refused, 2 for an unknown
// argument.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace Velnor::Install {

// The element after the first one equal to `option` among args (the arguments after the
// program name); empty when the option is absent or last.
std::string FindOptionValue(const std::vector<std::string>& args, const std::string& option);

// Reads a secret: "-" reads one line of `in`; otherwise `source` must be a regular file of
// mode 0600 owned by this user or root, whose first line is the secret. False (and a
// message on `out`) otherwise.
bool ReadSecret(const std::string& source, std::istream& in, std::ostream& out,
                std::u16string& secret);

// Service mode, run when no argument is given: the program's own (velnor/host/service_mode.h),
// which writes what it has to say on the stream and returns the exit status.
using ServiceMode = std::function<int(std::ostream& out)>;

// The program: args[0] is the program. Service mode does not return while the service runs;
// the other modes make nothing of the running service.
int RunServiceProgram(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                      const ServiceMode& serviceMode);

}  // namespace Velnor::Install
