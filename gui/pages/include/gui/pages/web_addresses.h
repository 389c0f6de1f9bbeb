// The web addresses the main user interface opens: the product's site (the header's link)
// and the two help pages. Each is a setting (registry key "Software\VELNOR\Granite\Gui",
// values "ProductWebAddress" and "HelpWebAddress", the base the help paths are added to);
// without one, the suite's own documentation installed with it (<install>/doc/) opens.
// Only http, https and file addresses are taken from a setting; anything else falls back.
#pragma once

#include <QUrl>

#include <functional>

class QWidget;

namespace Kestrin::UI {
class ResourceHandle;
}

namespace Velnor::Gui {

inline constexpr char kGuiSettingsKey[] = "Software\\VELNOR\\Granite\\Gui";

enum class HelpTopic { kFrequentlyAskedQuestions, kAbout };

QUrl ProductWebAddress();
QUrl HelpAddress(HelpTopic topic);
// The text the header's link shows for an address: its host, or "VELNOR" for a local file.
QString WebAddressText(const QUrl& address);
// The object name of the message that an address cannot be opened, and its texts (the
// address for %1): not installed, and no web browser to show it.
inline constexpr char kOpenFailedName[] = "openFailed";
inline constexpr int kNotInstalledText = 9020;
inline constexpr int kNoBrowserText = 9021;

enum class OpenResult { kOpened, kMissing, kNoProgram };
// Opens the address with the desktop's handler for it. A local file must be a document (a
// regular file that is not executable): else it is missing. kNoProgram: no program to show
// it is set up, or it would not start.
OpenResult OpenWebAddress(const QUrl& address);
// Opens it, and where it cannot, says why in a message over the window.
void OpenWebAddressOrSay(const QUrl& address, QWidget* window,
                         const Kestrin::UI::ResourceHandle& texts);
// The message for a failed opening; empty for kOpened.
QString OpenFailureText(OpenResult result, const QUrl& address,
                        const Kestrin::UI::ResourceHandle& texts);

// What opens an address (the desktop's handler); false when there is none or it did not
// start. Tests put a recorder in its place.
using WebAddressOpenerFunction = std::function<bool(const QUrl& address)>;
WebAddressOpenerFunction& WebAddressOpener();

}  // namespace Velnor::Gui
