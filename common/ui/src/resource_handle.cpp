#include "ui/qt/resource_handle.h"

#include <QDir>
#include <QFile>
#include <QLibrary>

namespace Kestrin::UI {

std::shared_ptr<ResourceHandle> ResourceHandle::Load(const QString& absolute_path) {
    auto handle = std::make_shared<ResourceHandle>();
    if (!QDir::isAbsolutePath(absolute_path)) return handle;
    QLibrary library(absolute_path);
    library.setLoadHints(QLibrary::PreventUnloadHint);
    if (!library.load()) return handle;
    handle->loaded_ = true;
    // Every text table of the library, in name order; an id a later table repeats keeps
    // its first text, so no table can replace another's texts by accident.
    const QStringList tables =
        QDir(":/velnor").entryList({"strings*.tsv"}, QDir::Files, QDir::Name);
    for (const QString& name : tables) {
        QFile table(":/velnor/" + name);
        if (!table.open(QIODevice::ReadOnly)) continue;
        while (!table.atEnd()) {
            // Only the line end goes: a trailing blank is part of a text.
            QString line = QString::fromUtf8(table.readLine());
            while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
            const qsizetype tab = line.indexOf('\t');
            if (tab <= 0) continue;
            bool ok = false;
            const int id = line.left(tab).toInt(&ok);
            if (ok && !handle->strings_.contains(id))
                handle->strings_.insert(id, line.mid(tab + 1).replace("\\n", "\n"));
        }
    }
    return handle;
}

}  // namespace Kestrin::UI
