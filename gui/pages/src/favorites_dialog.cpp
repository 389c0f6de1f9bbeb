#include "gui/pages/favorites_dialog.h"

#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>

#include "gui/pages/dialog_template.h"
#include "gui/pages/manage_common.h"
#include "gui/pages/page_registry.h"

namespace Velnor::Gui {

namespace {

const PageEntry* EntryOf(int dialog_id) {
    for (const PageEntry& entry : PageTable())
        if (entry.dialog_id == dialog_id) return &entry;
    return nullptr;
}

}  // namespace

FavoritesDialog::FavoritesDialog(GuiContext& context, QString config_path, QWidget* parent)
    : AdvancedDialog(parent), context_(context), config_path_(std::move(config_path)) {
    setObjectName("FavoritesDialog");
    resize(DialogUnitsToPixels(0, 0, 306, 183).size());
    const QString name_title = context.Resources().LoadString(555);
    list_ = MakeReportList(this, DialogUnitsToPixels(12, 36, 280, 110),
                           {{name_title, 0.3},
                            {context.Resources().LoadString(556), 0.4},
                            {context.Resources().LoadString(369), 0.3}},
                           false);
    list_->setObjectName("1250");
    int row = 0;
    for (const PageEntry& entry : PageTable()) {
        SetRowTexts(list_, row, {context.Resources().LoadString(entry.title_string),
                                 PagePath(entry.dialog_id), QStringLiteral("Description")});
        QTableWidgetItem* item = list_->item(row, 0);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        item->setData(Qt::UserRole, entry.dialog_id);
        ++row;
    }
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("1251");
    ok->setGeometry(DialogUnitsToPixels(230, 156, 62, 17));
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("1252");
    cancel->setGeometry(DialogUnitsToPixels(163, 156, 62, 17));
    connect(ok, &QPushButton::clicked, this, &FavoritesDialog::OnOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    tell = [](QWidget* parent, const QString& text) {
        QMessageBox::information(parent, QString(), text);
    };
}

QString FavoritesDialog::PagePath(int dialog_id) const {
    QStringList names;
    // The registry is a tree: a page's parents lead to the start page (the walk is bounded
    // in case a table ever loops).
    for (const PageEntry* entry = EntryOf(dialog_id); entry != nullptr && names.size() < 32;
         entry = entry->parent_id ? EntryOf(entry->parent_id) : nullptr)
        names.prepend(context_.Resources().LoadString(entry->title_string));
    return names.join(u'/');
}

void FavoritesDialog::OnOk() {
    std::vector<int32_t> ticked;
    for (int row = 0; row < list_->rowCount(); ++row)
        if (list_->item(row, 0)->checkState() == Qt::Checked)
            ticked.push_back(list_->item(row, 0)->data(Qt::UserRole).toInt());
    if (ticked.size() != GuiConfig::kFavoriteCount) {
        tell(this, QString::fromUtf8(kChooseFour));
        return;
    }
    GuiConfig config(config_path_);
    config.Load();
    for (int i = 0; i < GuiConfig::kFavoriteCount; ++i) config.Favorites[i] = ticked[i];
    if (!config.Save()) {
        tell(this, QStringLiteral("The favourites could not be saved in %1.").arg(config_path_));
        return;
    }
    accept();
}

void FavoritesDialog::Draw(int, QPainter& painter, int width, int height) {
    painter.fillRect(QRect(0, 0, width, height), Qt::white);
}

}  // namespace Velnor::Gui
