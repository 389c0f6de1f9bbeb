// The base of every page the main window hosts, and the small helpers nearly every page
// uses.
//
// A page is a child of the main window, created once at start-up from the page registry
// (page_registry.h), then only hidden and shown. It draws a white body with the corner
// decoration (image 145); the main window draws the title band above it. Enter and Escape
// never close or hide a page. A page asks the main window for another page through
// NavigateTo (the navigation message), and receives the main window's page messages
// (refresh, pages created, scan type...) through OnPageMessage.
//
// Lengths are layout pixels (1/96 inch, Qt's logical pixels): the "MulDiv(v, dpi, 96)" of
// the layouts is the value itself; Qt scales to the screen.
#pragma once

#include <QPointer>
#include <QRect>
#include <QString>

#include <cstdint>
#include <vector>

#include "gui/gui_context.h"
#include "ui/qt/gui_dialog.h"
#include "ui/widgets/buttons.h"

class QLabel;

namespace Velnor::Gui {

// Messages the main window sends to its pages (OnPageMessage).
enum PageMessage : int {
    kNavigatePage = 1124,     // to the main window: show the page lparam
    kRefreshPage = 1131,      // the notification list was rebuilt: repaint
    kPagesCreated = 1133,     // to the home page, once every page exists
    kServiceStateChanged = 1134,
    kSelectScanType = 1135,   // to the scan progress page: wparam the scan type
    kShowScanProgress = 1136,
    kScanRemovableDrives = 1140,
    kShowPopupAction = 1141,
    kSendForAnalysis = 1142,  // to the analysis page: lparam a Quarantine* valid for the call
    kSystemInfoStored = 1144, // the context took over the service's system information
    kShowSettingsTab = 1145,  // to the main window: the settings window on tab wparam
};

// The command id of a page's own Back button.
inline constexpr int kPageBackCommand = 5555;
// The string and image of the Back button.
inline constexpr int kBackText = 460;
inline constexpr int kBackImage = 349;
// The corner decoration of every page body.
inline constexpr int kPageCornerImage = 145;

class KestrinPage : public Kestrin::UI::GuiDialog {
    Q_OBJECT

  public:
    static constexpr int kHeaderHeight = 46;
    static constexpr int kFooterHeight = 50;

    // A page on its dialog id; the main window gives the parent. Pages are built small and
    // laid out in InitPage, which the main window calls once after every page exists.
    KestrinPage(GuiContext& context, int dialog_id, QWidget* parent = nullptr);
    ~KestrinPage() override;

    GuiContext& Context() noexcept { return context_; }
    const GuiContext& Context() const noexcept { return context_; }
    // The text of the resource library's table; empty for an id without an entry.
    QString LoadString(int id) const;

    // Once, after construction: the base makes the (hidden) Back button; pages call it
    // first and then build their controls.
    virtual void InitPage();

    // The page background: white, then image 145 in the bottom-right corner at half its
    // intrinsic size. Pages that paint more call it first.
    void Draw(int frame, QPainter& painter, int width, int height) override;

    // Styles a button for the footer band (flat, hover fill 0xFFF6F9FB unless it has a
    // drop-down menu, which gets a frame instead), appends it and lays the page out again.
    void AddFooterButton(Kestrin::UI::AdvancedButton* button);
    const std::vector<QWidget*>& FooterControls() const noexcept { return footer_controls_; }
    // Places the Back button in the header and the footer controls left to right in the
    // footer band; runs at every show.
    void LayoutHeaderAndFooter();

    // Set by the main window.
    bool IsHomePage() const noexcept { return is_home_page_; }
    void SetHomePage(bool home) noexcept { is_home_page_ = home; }
    int BackTarget() const noexcept { return back_target_; }
    // The page Back returns to and the caption of its own Back button.
    void SetBackTarget(int dialog_id, const QString& parent_title);
    Kestrin::UI::BasicButton* BackButton() const noexcept { return back_button_; }
    // Asks the main window to show the Back target.
    void OnBack();

    // Asks the main window to show a page (the navigation message).
    void NavigateTo(int dialog_id);
    // Hands a scan of the type (1 custom, 3 removable drives, 4 smart, 5 complete) to the
    // scan progress page (kSelectScanType) and shows that page; nothing without it.
    void ShowScanProgressPage(int scan_type);

    // A message of the main window. The base repaints on kRefreshPage and
    // kServiceStateChanged; pages handle what they need and call the base for the rest.
    // Returns true when the page took it.
    virtual bool OnPageMessage(int message, int64_t wparam, int64_t lparam);

    // The service has not reported its state on the present connection: it is away, or the
    // connection is still being made. A page that shows the service's data then says so
    // where the data would be and asks for nothing: a request would wait in the connector
    // and act once the service is back, long after the click.
    bool ServiceAway() const noexcept { return !context_.IsReported(); }
    // The line that says so (none for a page that does not follow the service).
    QLabel* AwayNotice() const noexcept { return away_notice_; }

  signals:
    // Connected by the main window.
    void navigateRequested(int dialog_id);
    // Another message for the main window (kShowScanProgress, kScanRemovableDrives...).
    void mainWindowMessage(int message, qint64 wparam, qint64 lparam);

  public slots:
    // Enter and Escape: a page stays.
    void accept() override {}
    void reject() override {}

  protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    // For a page that shows the service's data, once its controls exist: while the service
    // is away the line kNotConnectedText shows across notice_place (the middle of where the
    // data would be; an empty rectangle: no line, the page says it its own way) and the
    // controls that act through the service are disabled. OnServiceAway runs when the
    // service goes or comes back while the page is shown; a page shown later looks at
    // ServiceAway itself.
    void FollowService(const QRect& notice_place, std::vector<QWidget*> acting);
    // away: the page drops what it showed of the service's data; back: it asks for it again.
    virtual void OnServiceAway(bool away) {}

  private:
    void ShowPresence();

    GuiContext& context_;
    bool follows_service_ = false;
    QLabel* away_notice_ = nullptr;
    std::vector<QPointer<QWidget>> acting_;
    Kestrin::UI::BasicButton* back_button_ = nullptr;
    std::vector<QWidget*> footer_controls_;
    bool is_home_page_ = false;
    int back_target_ = 0;
};

// A page whose class is still to come: the title on the white page body.
class PlaceholderPage : public KestrinPage {
    Q_OBJECT
  public:
    PlaceholderPage(GuiContext& context, int dialog_id, QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;
};

// ---- Helpers ---------------------------------------------------------------------------

// The product's edition name.
inline constexpr char kEditionName[] = "Granite";

// Fills the box with the colour, edges unsmoothed (bands and lines of the layouts).
void FillBox(QPainter& painter, const QRectF& box, Kestrin::UI::Argb colour);
// The default face at a pixel size and style (Kestrin::UI::Font styles).
QFont PixelFont(float pixels, int style = 0);

// A scan request of the kind (ScanFiles or ScanRemovableDrives) with these paths and task
// name, serialised.
SerializedObject MakeScanFiles(ServiceRequestKind kind, const QStringList& paths,
                               const QString& task_name = {});

// Draws the image into the rectangle with every channel multiplied by the tint's (a white
// glyph takes the tint and its opacity; an alpha of 0x80 halves the opacity).
void DrawImageColorized(QPainter& painter, const QImage& image, const QRectF& target,
                        Kestrin::UI::Argb tint);
// Draws image <id> of the resources tinted into the rectangle; false, and nothing drawn,
// when the library lacks it.
bool DrawResourceImage(QPainter& painter, uint32_t id, const QRectF& target,
                       Kestrin::UI::Argb tint);
// The same without a tint.
bool DrawResourceImage(QPainter& painter, uint32_t id, const QRectF& target);

}  // namespace Velnor::Gui
