// The pages of the main window's own group: the home page with its shortcut tiles, scan
// toolbar and information panel; the about and help pages; and the three pages of large
// tiles that lead to other pages (protection, data security, tools).
#pragma once

#include <QPointer>

#include <array>
#include <functional>
#include <vector>

#include "gui/pages/dialog_template.h"
#include "gui/pages/kestrin_page.h"
#include "gui/pages/removable_scan_control.h"
#include "ui/widgets/controls.h"

namespace Velnor::Gui {

class LinkText;

// Scan types a page asks the scan progress page for.
enum ScanType : int { kCustomScan = 1, kRemovableScan = 3, kSmartScan = 4, kCompleteScan = 5 };

// The service's system information on the home page: program and signature versions and
// dates, and the state of the three protections.
class InformationPanel : public Kestrin::UI::AdvancedCustomControl {
    Q_OBJECT
  public:
    InformationPanel(GuiContext& context, QWidget* parent);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    // The lines the panel shows, in order.
    QStringList Lines() const;

  private:
    GuiContext& context_;
};

class HomePage : public KestrinPage {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 175;
    enum Control : int {
        kScanShortcut = 1098,
        kUpdateShortcut = 1103,
        kToolsShortcut = 1102,
        kQuarantineShortcut = 1237,
        kHelpShortcut = 1096,
        kQuickScanButton = 5500,
        kFullScanButton = 5501,
        kCustomScanButton = 5502,
        kRemovableScanButton = 5503,
        kAddFavoriteButton = 1236,
    };
    static const DialogTemplate& Template();

    HomePage(GuiContext& context, QWidget* parent = nullptr);
    void InitPage() override;
    void Draw(int frame, QPainter& painter, int width, int height) override;
    bool OnPageMessage(int message, int64_t wparam, int64_t lparam) override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;

    // The tiles in layout order and the toolbar buttons 5500-5503.
    const std::vector<Kestrin::UI::DashboardButton*>& Shortcuts() const { return shortcuts_; }
    Kestrin::UI::ToolbarButton* ToolbarButton(int index) const { return toolbar_.at(index); }
    InformationPanel* Information() const noexcept { return information_; }
    // The update line as drawn.
    QString UpdateLine() const;

    // The width a toolbar button asks for: caption + icon + margins.
    static double MeasureToolbarButton(const QString& caption, const QFont& font);
    // Widths of the toolbar buttons sharing 840 pixels in proportion to their measures.
    static std::vector<int> ToolbarWidths(const std::vector<double>& measures);

    // The pages the toolbar shows for the stored favourites: a 0 takes the next default
    // page (181, 181, 181, 180) that is none of the stored values, else stays 0.
    static std::array<int, 4> FavoritePages(const std::array<int32_t, 4>& stored);
    // Command 1236: the favourites dialog, then the chosen favourites on the toolbar.
    void OnAddFavorite();
    // Shows the favourites stored in the favourites file on the toolbar.
    void ApplyFavorites();
    Kestrin::UI::ToolbarButton* AddFavoriteButton() const { return add_favorite_; }
    // The favourites file (GuiConfig::FilePath() unless a test names another).
    QString config_path;
    // Runs a dialog modally (a test replaces it).
    std::function<int(QDialog& dialog)> run_modal;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void AddShortcut(Kestrin::UI::DashboardButton* tile, int page_id, uint32_t image);
    void LayoutShortcuts();
    void LayoutToolbar();
    // The removable-disk button while it still starts the removable-drive scan.
    Kestrin::UI::ToolbarButton* RemovableScanButton() const;

    std::vector<Kestrin::UI::DashboardButton*> shortcuts_;
    std::vector<Kestrin::UI::ToolbarButton*> toolbar_;
    Kestrin::UI::ToolbarButton* add_favorite_ = nullptr;
    InformationPanel* information_ = nullptr;
    int shortcut_cursor_ = 15;
    RemovableScanControl removable_;
};

class AboutPage : public KestrinPage {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 579;
    AboutPage(GuiContext& context, QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    static QString Heading();
    static QString Body();

    Kestrin::UI::Font body_font, heading_font;
};

class HelpPage : public KestrinPage {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 174;
    enum Control : int {
        kSupportImage = 1083,
        kSupportHeading = 1078,
        kSupportText = 1077,
        kFaqLink = 1112,
        kMoreImage = 1081,
        kMoreHeading = 1076,
        kAboutLink = 1114,
    };
    static const DialogTemplate& Template();

    HelpPage(GuiContext& context, QWidget* parent = nullptr);
    void InitPage() override;
    void Draw(int frame, QPainter& painter, int width, int height) override;
    LinkText* FaqLink() const noexcept { return faq_; }
    LinkText* AboutLink() const noexcept { return about_; }
    // The y of the separator line between the two sections.
    int SeparatorY() const;

  private:
    LinkText* faq_ = nullptr;
    LinkText* about_ = nullptr;
    Kestrin::UI::AdvancedText* more_heading_ = nullptr;
};

// A page of large tiles in rows of four, each leading to another page.
class TilePage : public KestrinPage {
    Q_OBJECT
  public:
    struct Tile {
        int control;
        const char* text;  // title "\n" description
        uint32_t image;
        int target;        // page id; 0: the tile does nothing
        bool visible;
        bool enabled;
        int settings_tab = 0;  // with target 188: the settings window's tab it opens on
    };
    // Place of the tile in slot n: rows of four, 203 x 122, from (10, 15).
    static QRect SlotRect(int slot);

    TilePage(GuiContext& context, int dialog_id, std::vector<Tile> tiles, QWidget* parent);
    void InitPage() override;
    Kestrin::UI::NavigationButton* TileButton(int control) const;

  private:
    std::vector<Tile> tiles_;
    std::vector<Kestrin::UI::NavigationButton*> buttons_;
};

class ProtectionPage : public TilePage {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 519;
    ProtectionPage(GuiContext& context, QWidget* parent = nullptr);
};

class DataSecurityPage : public TilePage {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 158;
    DataSecurityPage(GuiContext& context, QWidget* parent = nullptr);
};

class ToolsPage : public TilePage {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 203;
    ToolsPage(GuiContext& context, QWidget* parent = nullptr);
};

}  // namespace Velnor::Gui
