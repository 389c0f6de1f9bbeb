#include "gui/pages/web_addresses.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QProcess>

#include <optional>
#include <string>

#include "platform/locations.h"
#include "ui/qt/resource_handle.h"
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

OpenResult OpenWebAddress(const QUrl& address) {
    if (address.isEmpty()) return OpenResult::kMissing;
    if (address.isLocalFile()) {
        // A document only: a program in its place is never started from a link.
        const QFileInfo info(address.toLocalFile());
        if (!info.isFile() || info.isExecutable()) return OpenResult::kMissing;
    }
    return WebAddressOpener()(address) ? OpenResult::kOpened : OpenResult::kNoProgram;
}

QString OpenFailureText(OpenResult result, const QUrl& address,
                        const Kestrin::UI::ResourceHandle& texts) {
    if (result == OpenResult::kOpened) return {};
    const QString shown = address.isLocalFile() ? address.toLocalFile() : address.toString();
    // The address is an argument, never a format.
    return texts.LoadString(result == OpenResult::kMissing ? kNotInstalledText : kNoBrowserText)
        .arg(shown);
}

void OpenWebAddressOrSay(const QUrl& address, QWidget* window,
                         const Kestrin::UI::ResourceHandle& texts) {
    const OpenResult result = OpenWebAddress(address);
    if (result == OpenResult::kOpened) return;
    // Not modal: the service's events go on behind it.
    auto* box = new QMessageBox(QMessageBox::Information, QCoreApplication::applicationName(),
                                OpenFailureText(result, address, texts), QMessageBox::Ok, window);
    box->setObjectName(kOpenFailedName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

namespace {

// The desktop's default program for the address's type, as the desktop's own opener would
// choose it; nullopt when that cannot be asked (the opener is then left to decide).
std::optional<QString> DefaultProgram(const QUrl& address) {
    const QString type = address.isLocalFile()
                             ? QMimeDatabase().mimeTypeForFile(address.toLocalFile()).name()
                             : "x-scheme-handler/" + address.scheme().toLower();
    QProcess query;
    query.start("xdg-mime", {"query", "default", type});
    if (!query.waitForStarted(2000)) return std::nullopt;
    if (!query.waitForFinished(5000)) {
        query.kill();
        query.waitForFinished(1000);
        return std::nullopt;
    }
    if (query.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return QString::fromLocal8Bit(query.readAllStandardOutput()).trimmed();
}

}  // namespace

WebAddressOpenerFunction& WebAddressOpener() {
    static WebAddressOpenerFunction opener = [](const QUrl& address) {
        // The opener itself would start nothing, and say so nowhere.
        if (const std::optional<QString> program = DefaultProgram(address);
            program && program->isEmpty())
            return false;
        return QDesktopServices::openUrl(address);
    };
    return opener;
}

}  // namespace Velnor::Gui
