// Velnor.OutlookAddin: the mail plug-in over Maildir.
//
//   Velnor.OutlookAddin --maildir DIR [--cur] [--watch]   checks DIR/new (and DIR/cur)
//   Velnor.OutlookAddin MESSAGE...                        checks these message files
//
// --watch keeps following DIR/new after the first pass: each message delivered there is
// checked, and new/ is checked again whenever the service connection is made anew.
// Exit codes: 0 every message was checked, 1 one or more could not be (no service, an
// unreadable message), 2 a bad command line.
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

int RunAddin(const AddinOptions& options, std::ostream& out, std::ostream& err);

void PrintAddinUsage(std::ostream& out);

}  // namespace Velnor::Mail
