// The main window of the main user interface: a frameless 850 x 600 window that hosts every
// page of the page registry as a child, paints the header with the protection state, the
// current page's title and a Back link to the page's parent, and acts on the commands of
// the program's own and of forwarded command lines.
//
// The header moves the window (the window system's own move, started by a press on the
// header's background). Escape never closes it; the close button does, and ends the
// program.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QRect>

#include <functional>

#include "gui/command_line.h"
#include "gui/gui_context.h"
#include "gui/pages/page_registry.h"
#include "ui/qt/gui_dialog.h"

namespace Kestrin::UI {
class AdvancedText;
class LinkButton;
}  // namespace Kestrin::UI

namespace Velnor::Gui {

class PopupActionDialog;

// Control ids of the header.
enum MainWindowControl : int {
    kWebLink = 633,
    kSettingsButton = 588,
    kMinimiseButton = 1101,
    kCloseButton = 1100,
    kBackLink = 1238,
    kParentTitleLink = 1239,
};

// The status line of the header for the highest notification priority; while the service
// has not reported its state (not connected), the unprotected state that says so.
struct HeaderStatus {
    int text = 0;     // string id; 0 = none
    int icon = 0;     // image id drawn white in the status band
    int picture = 0;  // image id drawn in the status colour at the right
    Kestrin::UI::Argb colour = 0;
};
HeaderStatus StatusForLevel(int level, bool update_available, bool reported = true);

class MainWindow : public Kestrin::UI::GuiDialog {
    Q_OBJECT

  public:
    static constexpr int kWidth = 850;
    static constexpr int kHeight = 600;
    static constexpr int kHeaderBottom = 182;
    static constexpr int kFooterHeight = 35;
    // For how long after the window was made the settings wait for the service's values
    // (a start with "settings" while the connection is being made). Later, once that time
    // is up, or as soon as an attempt to connect finds no service, they open at once and
    // say themselves when the service is away.
    static constexpr int kSettingsWaitMs = 2000;

    MainWindow(GuiContext& context, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Acts on one command: sends its request, if it has one, and shows its page. Called
    // once for the program's own command line and once for each forwarded one.
    void Act(const CommandLine& command);
    // Shows the page (188 runs the settings dialog, then shows the home page). An id
    // without a page hides every page and changes nothing else.
    void NavigateTo(int page_id);
    int CurrentPage() const;
    // The parent page Back leads to; 0 while no page with a parent was shown.
    int BackTarget() const noexcept { return back_target_; }
    void Back();

    // Starts a scan of the paths (named after the path, or "Multiple File Scan" for
    // several); the scan progress page opens once the service took it.
    void StartScan(const QStringList& paths);

    // A message of a page or of the start-up (kNavigatePage, kSelectScanType,
    // kShowScanProgress, kScanRemovableDrives, kShowPopupAction, kServiceStateChanged,
    // kShowSettingsTab).
    // kScanRemovableDrives hands the removable-drive scan type to the scan progress page,
    // which offers the ready drives and starts their scan.
    void OnMessage(int message, qint64 wparam, qint64 lparam);
    // Sends a message to one page; false without that page or when it did not take it.
    bool SendPageMessage(int page_id, int message, int64_t wparam = 0, int64_t lparam = 0);

    // Rebuilds the notification list, tells every page and repaints.
    void RefreshNotifications();

    const Navigation& Pages() const noexcept { return navigation_; }
    KestrinPage* Page(int page_id) const;
    PopupActionDialog* Popup() const noexcept { return popup_; }
    QRect HeaderRect() const noexcept { return header_rect_; }
    QRect ContentRect() const noexcept { return content_rect_; }
    // The header title drawn for the current page (upper-cased when drawn); empty on the
    // start page.
    const QString& HeaderTitle() const noexcept { return header_title_; }
    bool IsTopLevel() const noexcept { return top_level_; }
    bool SettingsOpen() const noexcept { return settings_open_; }

    void Draw(int frame, QPainter& painter, int width, int height) override;

    // Runs the settings dialog modally (a test replaces it).
    std::function<int(QDialog& dialog)> run_modal = [](QDialog& dialog) { return dialog.exec(); };
    // How long after the window was made the settings wait for the service's values (a test
    // that is not about a cold start sets 0).
    int settings_wait_ms = kSettingsWaitMs;

  public slots:
    // Escape: the window stays.
    void reject() override;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void CreatePages();
    void StyleHeaderButton(Kestrin::UI::LinkButton* button, uint32_t image, bool red_hover);
    void RunSettings();
    // Runs the settings once the service's values are in (see kSettingsWaitMs).
    void RunSettingsWhenReady();
    void OpenWebSite();

    GuiContext& context_;
    Navigation navigation_;
    PopupActionDialog* popup_ = nullptr;
    Kestrin::UI::LinkButton* settings_button_ = nullptr;
    Kestrin::UI::LinkButton* minimise_button_ = nullptr;
    Kestrin::UI::LinkButton* close_button_ = nullptr;
    Kestrin::UI::LinkButton* back_link_ = nullptr;
    Kestrin::UI::LinkButton* parent_title_link_ = nullptr;
    Kestrin::UI::AdvancedText* web_link_ = nullptr;
    QRect header_rect_;
    QRect content_rect_;
    QString header_title_;
    int back_target_ = 0;
    int header_image_ = 0;
    bool top_level_ = true;
    bool settings_open_ = false;
    bool settings_waiting_ = false;
    QElapsedTimer since_made_;
    int settings_tab_ = 1;  // the tab the next settings window opens on
};

}  // namespace Velnor::Gui
