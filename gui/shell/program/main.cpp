// Velnor.Gui: the main user interface.
#include "gui/application.h"

int main(int argc, char** argv) { return Velnor::Gui::RunApplication(argc, argv); }
