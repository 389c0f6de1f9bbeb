// Velnor.OutlookAddin: the mail plug-in over Maildir (see velnor/mail/mail_addin.h).
#include <iostream>

#include "velnor/mail/mail_addin.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Velnor::Mail::AddinOptions options;
    std::string error;
    if (!Velnor::Mail::ParseAddinCommandLine(args, options, &error)) {
        std::cerr << "Velnor.OutlookAddin: " << error << "\n";
        Velnor::Mail::PrintAddinUsage(std::cerr);
        return 2;
    }
    if (options.help) {
        Velnor::Mail::PrintAddinUsage(std::cout);
        return 0;
    }
    return Velnor::Mail::RunAddin(options, std::cout, std::cerr);
}
