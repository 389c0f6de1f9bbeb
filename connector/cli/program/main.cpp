// Velnor.Connector.Cli: the console tool that drives the automation connector.
#include <iostream>

#include "commands.h"

int main(int argc, char** argv) { return ConnectorCli::Main(argc, argv, std::cout); }
