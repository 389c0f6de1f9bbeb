// Velnor.Gui.SystemTray: the notification-area agent.
#include "tray/system_tray.h"

int main(int argc, char** argv) { return Velnor::Tray::RunTrayAgent(argc, argv); }
