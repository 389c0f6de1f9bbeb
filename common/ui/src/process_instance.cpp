#include "ui/qt/process_instance.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace Velnor::details {

namespace {

bool IsWebAddress(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https" || scheme == "mailto");
}

}  // namespace

bool ProcessInstance::Start() {
    pid_ = 0;
    const QString file = File.trimmed();
    if (file.isEmpty()) return false;
    if (IsWebAddress(file)) {
        if (UseShell) QDesktopServices::openUrl(QUrl(file, QUrl::StrictMode));
        return false;
    }
    if (!QDir::isAbsolutePath(file)) return false;
    const QFileInfo info(file);
    if (!info.isExecutable() || info.isDir()) {
        if (UseShell && info.exists()) QDesktopServices::openUrl(QUrl::fromLocalFile(file));
        return false;
    }
    qint64 pid = 0;
    if (!QProcess::startDetached(file, Parameters, WorkingFolder, &pid)) return false;
    pid_ = pid;
    return true;
}

}  // namespace Velnor::details
