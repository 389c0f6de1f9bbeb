#include "gui/pages/gui_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include "gui/pages/string_util.h"

namespace Velnor::Gui {

namespace {

const QString kSection = QStringLiteral("Favorites");

QString KeyOf(int index) { return QStringLiteral("Favorite%1").arg(index); }

QString SectionName(const QString& line) {
    const QString trimmed = line.trimmed();
    if (trimmed.size() < 2 || !trimmed.startsWith(u'[') || !trimmed.endsWith(u']')) return {};
    return trimmed.mid(1, trimmed.size() - 2).trimmed();
}

// The key of a "key=value" line, or empty.
QString KeyName(const QString& line) {
    const qsizetype equals = line.indexOf(u'=');
    if (equals <= 0) return {};
    return line.left(equals).trimmed();
}

QStringList ReadLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // A favourites file is a few lines; a huge one is not ours to read whole.
    const QByteArray bytes = file.read(1 << 20);
    QStringList lines = QString::fromUtf8(bytes).split(u'\n');
    for (QString& line : lines)
        if (line.endsWith(u'\r')) line.chop(1);
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

}  // namespace

QString GuiConfig::FilePath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty() || !QDir::isAbsolutePath(home)) return {};
        base = home + QStringLiteral("/.config");
    }
    return QDir::cleanPath(base + QStringLiteral("/velnor/GuiConfig.ini"));
}

GuiConfig::GuiConfig(QString path) : path_(std::move(path)) {}

void GuiConfig::Load() {
    Favorites.fill(0);
    if (path_.isEmpty()) return;
    bool in_section = false;
    for (const QString& line : ReadLines(path_)) {
        const QString section = SectionName(line);
        if (!section.isEmpty()) {
            in_section = section.compare(kSection, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!in_section) continue;
        const QString key = KeyName(line);
        for (int i = 0; i < kFavoriteCount; ++i) {
            if (key.compare(KeyOf(i), Qt::CaseInsensitive) != 0) continue;
            int32_t value = 0;
            const QString text = line.mid(line.indexOf(u'=') + 1);
            Favorites[i] = Kestrin::StringUtil::TryParseInt32(text, value) ? value : 0;
        }
    }
}

bool GuiConfig::Save() const {
    if (path_.isEmpty()) return false;
    if (!QDir().mkpath(QFileInfo(path_).absolutePath())) return false;

    // Keep every line that is not one of our keys; ours go at the end of our section.
    QStringList kept;
    qsizetype section_end = -1;
    bool in_section = false;
    for (const QString& line : ReadLines(path_)) {
        const QString section = SectionName(line);
        if (!section.isEmpty()) {
            in_section = section.compare(kSection, Qt::CaseInsensitive) == 0;
            kept.push_back(line);
            if (in_section) section_end = kept.size();
            continue;
        }
        if (in_section) {
            const QString key = KeyName(line);
            bool ours = false;
            for (int i = 0; i < kFavoriteCount; ++i)
                ours = ours || key.compare(KeyOf(i), Qt::CaseInsensitive) == 0;
            if (ours) continue;
            if (!line.trimmed().isEmpty()) {
                kept.push_back(line);
                section_end = kept.size();
                continue;
            }
        }
        kept.push_back(line);
    }
    QStringList ours;
    for (int i = 0; i < kFavoriteCount; ++i)
        ours.push_back(KeyOf(i) + u'=' + QString::number(Favorites[i]));
    if (section_end < 0) {
        if (!kept.isEmpty() && !kept.last().trimmed().isEmpty()) kept.push_back(QString());
        kept.push_back(u'[' + kSection + u']');
        kept.append(ours);
    } else {
        for (qsizetype i = 0; i < ours.size(); ++i) kept.insert(section_end + i, ours[i]);
    }

    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QByteArray bytes = (kept.join(u'\n') + u'\n').toUtf8();
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace Velnor::Gui
