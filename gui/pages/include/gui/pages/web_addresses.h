// The web addresses the main user interface opens: the product's site (the header's link)
// and the two help pages. Each is a setting (registry key "Software\VELNOR\Granite\Gui",
// values "ProductWebAddress" and "HelpWebAddress", the base the help paths are added to);
// without one, the suite's own documentation installed with it (<install>/doc/) opens.
// Only http, https and file addresses are taken from a setting; anything else falls back.
#pragma once

#include <QUrl>

#include <functional>

namespace Velnor::Gui {

inline constexpr char kGuiSettingsKey[] = "Software\\VELNOR\\Granite\\Gui";

enum class HelpTopic { kFrequentlyAskedQuestions, kAbout };

QUrl ProductWebAddress();
QUrl HelpAddress(HelpTopic topic);
// The text the header's link shows for an address: its host, or "VELNOR" for a local file.
QString WebAddressText(const QUrl& address);
// Opens the address with the desktop's handler for it; false when that failed. A local
// file must be a document (a regular file that is not executable).
bool OpenWebAddress(const QUrl& address);

// What opens an address (the desktop's handler); tests put a recorder in its place.
using WebAddressOpenerFunction = std::function<bool(const QUrl& address)>;
WebAddressOpenerFunction& WebAddressOpener();

}  // namespace Velnor::Gui
