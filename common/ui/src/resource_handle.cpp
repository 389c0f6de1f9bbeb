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
    QFile table(":/velnor/strings.tsv");
    if (!table.open(QIODevice::ReadOnly)) return handle;
    while (!table.atEnd()) {
        const QString line = QString::fromUtf8(table.readLine()).trimmed();
        const qsizetype tab = line.indexOf('\t');
        if (tab <= 0) continue;
        bool ok = false;
        const int id = line.left(tab).toInt(&ok);
        if (ok) handle->strings_.insert(id, line.mid(tab + 1).replace("\\n", "\n"));
    }
    return handle;
}

}  // namespace Kestrin::UI
