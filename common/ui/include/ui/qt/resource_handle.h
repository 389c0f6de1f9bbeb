// The resource library of a desktop program: a shared library of Qt resources (the text
// table, images, layouts), loaded from an absolute path so no search path decides which
// file is loaded. Texts are found by number in the tables ":/velnor/strings*.tsv" (lines
// "id<TAB>text"; "\n" in a text stands for a line break), read in name order.
#pragma once

#include <QHash>
#include <QString>

#include <memory>

// ToUpperLocale lives with the widgets that draw upper-case captions.
#include "ui/widgets/widget.h"

namespace Kestrin::UI {

class ResourceHandle {
  public:
    // A relative path or a library that does not load gives a handle without texts. The
    // library stays loaded until the process ends: its resources are referenced directly.
    static std::shared_ptr<ResourceHandle> Load(const QString& absolute_path);

    bool IsLoaded() const noexcept { return loaded_; }
    // The text of the id; empty when there is none.
    QString LoadString(int id) const { return strings_.value(id); }

  private:
    bool loaded_ = false;
    QHash<int, QString> strings_;
};

}  // namespace Kestrin::UI
