// Velnor.Windows.Service: the protection service program (see velnor/host/command_line.h).
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "velnor/host/command_line.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    int status = RunServiceProgram(args, std::cin, std::cout);
    std::cout.flush();
    std::fflush(nullptr);
    // The service's threads run until the process ends; leave without tearing down the
    // objects they use.
    _exit(status);
}
