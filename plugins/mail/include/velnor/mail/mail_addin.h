// Velnor.OutlookAddin: the mail plug-in over Maildir.
//
//   Velnor.OutlookAddin --maildir DIR [--cur] [--watch]   checks DIR/new (and DIR/cur)
//   Velnor.OutlookAddin MESSAGE...                        checks these message files
//
// A Maildir's messages are judged once each (velnor/mail/judged_messages.h). --watch checks
// every message of DIR/new and DIR/cur not judged yet whenever the service connection is
// made (the first time too), then each message delivered or moved there; a message that
// could not be judged (no service, no verdict) is asked about again after a pause.
//   Velnor.OutlookAddin --watch                             follows DefaultMaildir()
//
// Exit codes: 0 every message was checked, 1 one or more could not be (no service, an
// unreadable message), 2 a bad command line. --watch ends with 0 at once when its default
// Maildir is missing or another checker follows the Maildir.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace Velnor::Mail {

struct AddinOptions {
    std::string maildir;
    bool cur = false;
    bool watch = false;
    std::vector<std::string> messages;
    bool help = false;
};

// Parses the arguments after the program name; false with the reason on a bad line.
bool ParseAddinCommandLine(const std::vector<std::string>& args, AddinOptions& options,
                           std::string* error);

// A message path as its Maildir, subfolder and name; false when it is not in new/ or cur/.
bool SplitMessagePath(const std::string& path, std::string& maildir, std::string& sub,
                      std::string& name);

// The Maildir a session's checker follows: $MAILDIR when it is an absolute path, else
// $HOME/Maildir; empty without either.
std::string DefaultMaildir();

int RunAddin(const AddinOptions& options, std::ostream& out, std::ostream& err);

void PrintAddinUsage(std::ostream& out);

}  // namespace Velnor::Mail
