// Velnor.ShellExtension: the file managers' scan item (see velnor/shell/context_menu.h).
#include <iostream>

#include "velnor/shell/context_menu.h"

int main(int argc, char** argv) {
    return Velnor::Shell::RunShellExtension(std::vector<std::string>(argv + 1, argv + argc),
                                            std::cout, std::cerr);
}
