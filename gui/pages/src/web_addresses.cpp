#include "gui/pages/web_addresses.h"

#include <QDesktopServices>
#include <QFileInfo>

#include <string>

#include "platform/locations.h"
#include "platform/registry.h"

namespace Velnor::Gui {

namespace {

// The setting as an address; empty when unset or not an http, https or file address.
QUrl SettingAddress(const char* name) {
    std::string bytes;
    if (platform::registry::GetValue(kGuiSettingsKey, name, bytes) != 0) return {};
    const QUrl address(QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).trimmed(),
                       QUrl::StrictMode);
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != "http" && scheme != "https" && scheme != "file"))
        return {};
    return address;
}

QUrl InstalledDocument(const char* name) {
    const std::string folder =
        platform::UnderRoot(std::string(platform::locations::kInstallFolder) + "/doc/");
    return QUrl::fromLocalFile(QString::fromStdString(folder) + name);
}

}  // namespace

QUrl ProductWebAddress() {
    const QUrl setting = SettingAddress("ProductWebAddress");
    return setting.isEmpty() ? InstalledDocument("index.html") : setting;
}

QUrl HelpAddress(HelpTopic topic) {
    const bool faq = topic == HelpTopic::kFrequentlyAskedQuestions;
    QUrl base = SettingAddress("HelpWebAddress");
    if (base.isEmpty())
        return InstalledDocument(faq ? "frequently-asked-questions.html" : "about.html");
    QString path = base.path();
    if (!path.endsWith('/')) path += '/';
    base.setPath(path + (faq ? "en/frequently-asked-questions.aspx" : "en/about.aspx"));
    return base;
}

QString WebAddressText(const QUrl& address) {
    return address.isLocalFile() || address.host().isEmpty() ? QStringLiteral("VELNOR")
                                                             : address.host();
}

bool OpenWebAddress(const QUrl& address) {
    if (address.isEmpty()) return false;
    if (address.isLocalFile()) {
        // A document only: a program in its place is never started from a link.
        const QFileInfo info(address.toLocalFile());
        if (!info.isFile() || info.isExecutable()) return false;
    }
    return WebAddressOpener()(address);
}

WebAddressOpenerFunction& WebAddressOpener() {
    static WebAddressOpenerFunction opener = [](const QUrl& address) {
        return QDesktopServices::openUrl(address);
    };
    return opener;
}

}  // namespace Velnor::Gui
