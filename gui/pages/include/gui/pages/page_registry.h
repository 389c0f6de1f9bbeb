// The page registry: one table of every page the main window hosts (dialog id, title,
// header image, parent page, factory), and the navigation the main window keeps over the
// pages it made from it.
//
// A page group adds its pages by giving its line of the table its factory
// (&CreatePage<TheirPage>); a line without a factory gets a placeholder page. The settings
// dialog (188) is no page: it runs modally through SettingsDialogFactory.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "gui/pages/kestrin_page.h"

namespace Velnor::Gui {

using PageFactory = KestrinPage* (*)(GuiContext& context, QWidget* parent);

template <class Page>
KestrinPage* CreatePage(GuiContext& context, QWidget* parent) {
    return new Page(context, parent);
}

struct PageEntry {
    int dialog_id;
    int title_string;  // resource text id
    int image;         // header image id
    int parent_id;     // dialog id of the parent page; 0 for the start page
    PageFactory factory;
};

// In creation order; the first entry is the start page.
const std::vector<PageEntry>& PageTable();

// The settings dialog the main window runs modally for page 188; null while none is built.
using DialogFactory = QDialog* (*)(GuiContext& context, QWidget* parent);
DialogFactory SettingsDialogFactory();

// One page of the navigation tree.
struct Bookmark {
    int dialog_id = 0;
    QString title;
    QString description;
    int image = 0;
    KestrinPage* page = nullptr;  // owned by the main window
    std::weak_ptr<Bookmark> parent;
    std::vector<std::shared_ptr<Bookmark>> children;

    // Moves the bookmark under the new parent (out of the old parent's children).
    static void SetParent(const std::shared_ptr<Bookmark>& child,
                          const std::shared_ptr<Bookmark>& parent);
};

class Navigation {
  public:
    // Appends a bookmark (creation order).
    void Add(std::shared_ptr<Bookmark> bookmark) { bookmarks_.push_back(std::move(bookmark)); }
    const std::vector<std::shared_ptr<Bookmark>>& Bookmarks() const noexcept {
        return bookmarks_;
    }
    std::shared_ptr<Bookmark> Find(int dialog_id) const;
    // Makes the bookmark of the id current; false, and nothing changed, without one.
    bool Select(int dialog_id);
    const std::shared_ptr<Bookmark>& Current() const noexcept { return current_; }

  private:
    std::vector<std::shared_ptr<Bookmark>> bookmarks_;
    std::shared_ptr<Bookmark> current_;
};

}  // namespace Velnor::Gui
