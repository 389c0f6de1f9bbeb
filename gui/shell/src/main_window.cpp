#include "gui/main_window.h"
#include "gui/pages/settings_pages.h"

#include <QTimer>

#include <QCloseEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <memory>
#include <vector>

#include "gui/pages/analysis_page.h"
#include "gui/pages/link_text.h"
#include "gui/pages/notification_manager.h"
#include "gui/pages/popup_action_dialog.h"
#include "gui/pages/quarantine_page.h"
#include "gui/pages/web_addresses.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/theme.h"

namespace Velnor::Gui {

namespace {

using Kestrin::UI::Argb;
using Kestrin::UI::ToColor;

constexpr int kMainWindowDialog = 205;
constexpr int kApplicationIcon = 129;
constexpr int kMultipleFileScanText = 637;
constexpr int kRegularScansText = 552;
QFont MakeFont(float pixels, bool bold) {
    return PixelFont(pixels, bold ? Kestrin::UI::Font::kBold : Kestrin::UI::Font::kRegular);
}

// A resource image drawn with its right edge at right and the given height, keeping its
// aspect ratio.
void DrawRightAligned(QPainter& painter, uint32_t id, qreal right, qreal top, qreal height,
                      Argb tint) {
    Kestrin::UI::ResourceImage image;
    if (!image.Load(id) || image.GetHeight() <= 0) return;
    const qreal width = height * image.GetWidth() / image.GetHeight();
    image.Draw(painter, QRectF(right - width, top, width, height), &tint);
}

}  // namespace

HeaderStatus StatusForLevel(int level, bool update_available, bool reported) {
    if (!reported) return {kNotConnectedText, 546, 510, 0xFFBC001C};
    switch (level) {
        case 1:
            return {358, 508, 513, 0xFF75B243};
        case 3:
            return update_available ? HeaderStatus{458, 546, 510, 0xFFDB8F00}
                                    : HeaderStatus{553, 509, 533, 0xFFDB8F00};
        case 4:
            return {361, 546, 510, 0xFFBC001C};
        default:
            return {};
    }
}

MainWindow::MainWindow(GuiContext& context, QWidget* parent)
    : GuiDialog(context.Bridge(), kMainWindowDialog, parent), context_(context) {
    since_made_.start();
    setObjectName("VelnorMainWindow");
    setWindowTitle("Velnor");
    // No caption and no border: the header is the window's own.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint);
    setFixedSize(kWidth, kHeight);
    {
        Kestrin::UI::ResourceImage icon_image;
        if (icon_image.Load(kApplicationIcon)) {
            QIcon icon;
            for (int size : {16, 32, 48, 64}) {
                QImage pixels(size, size, QImage::Format_ARGB32_Premultiplied);
                pixels.fill(Qt::transparent);
                QPainter painter(&pixels);
                icon_image.Draw(painter, QRectF(0, 0, size, size));
                painter.end();
                icon.addPixmap(QPixmap::fromImage(pixels));
            }
            setWindowIcon(icon);
        }
    }
    const QRect area = WorkArea(this);
    move(area.center() - QPoint(kWidth / 2, kHeight / 2));

    header_rect_ = QRect(0, 0, kWidth, kHeaderBottom);
    content_rect_ = QRect(2, kHeaderBottom, kWidth - 4, kHeight - kFooterHeight - kHeaderBottom);

    settings_button_ = new Kestrin::UI::LinkButton(this);
    settings_button_->setObjectName("settingsButton");
    settings_button_->setGeometry(DialogUnitsToPixels(496, 7, 22, 16));
    StyleHeaderButton(settings_button_, 317, true);
    connect(settings_button_, &QAbstractButton::clicked, this, [this] { NavigateTo(kSettingsPage); });
    minimise_button_ = new Kestrin::UI::LinkButton(this);
    minimise_button_->setObjectName("minimiseButton");
    minimise_button_->setGeometry(DialogUnitsToPixels(516, 5, 22, 16));
    StyleHeaderButton(minimise_button_, 141, false);
    connect(minimise_button_, &QAbstractButton::clicked, this, &QWidget::showMinimized);
    close_button_ = new Kestrin::UI::LinkButton(this);
    close_button_->setObjectName("closeButton");
    close_button_->setGeometry(DialogUnitsToPixels(536, 7, 22, 16));
    StyleHeaderButton(close_button_, 140, true);
    connect(close_button_, &QAbstractButton::clicked, this, [this] { done(-1); });

    back_link_ = new Kestrin::UI::LinkButton(this);
    back_link_->setObjectName("backLink");
    back_link_->setGeometry(203, 81, 45, 45);
    back_link_->LoadImage(kBackImage);
    back_link_->image_scale = 1.0f;
    back_link_->caption_font.SetSize(16);
    back_link_->normal_colour = 0xFFFFFFFF;
    connect(back_link_, &QAbstractButton::clicked, this, &MainWindow::Back);
    parent_title_link_ = new Kestrin::UI::LinkButton(this);
    parent_title_link_->setObjectName("parentTitleLink");
    parent_title_link_->setGeometry(240, 75, 95, 21);
    parent_title_link_->normal_colour = 0xFFB2DBEB;
    connect(parent_title_link_, &QAbstractButton::clicked, this, &MainWindow::Back);
    back_link_->hide();
    parent_title_link_->hide();

    auto* web_link = new LinkText(this);
    web_link->setObjectName("webLink");
    web_link->setGeometry(35, content_rect_.bottom() + 1 + 10, 100, 20);
    web_link->text_colour = 0xFF58585A;
    web_link->font.SetSize(10);
    web_link->SetText(WebAddressText(ProductWebAddress()));
    connect(web_link, &LinkText::clicked, this, &MainWindow::OpenWebSite);
    web_link_ = web_link;

    CreatePages();
    connect(&context_, &GuiContext::stateChanged, this,
            [this] { OnMessage(kServiceStateChanged, 0, 0); });
    connect(&context_, &GuiContext::systemInfoArrived, this, [this] {
        for (const auto& bookmark : navigation_.Bookmarks())
            if (bookmark->page) bookmark->page->OnPageMessage(kSystemInfoStored, 0, 0);
    });
    RefreshNotifications();
}

MainWindow::~MainWindow() {
    // The pages go before the members they might reach through the window.
    for (const auto& bookmark : navigation_.Bookmarks()) {
        delete bookmark->page;
        bookmark->page = nullptr;
    }
}

void MainWindow::StyleHeaderButton(Kestrin::UI::LinkButton* button, uint32_t image,
                                   bool red_hover) {
    button->LoadImage(image);
    button->image_scale = 0.5f;
    button->colourise_image = true;
    button->image_colour = {0xFFBBBEBF, 0xFFECEFF1, 0xFFD4D7D9};
    for (int state = 0; state < 3; ++state) {
        button->frame_border[state].SetWidth(0);
        button->frame_border[state].radius.SetUniformValue(0);
    }
    button->state_fill[0].SetStartColor(0).SetStopColor(0);
    const Argb hover = red_hover ? 0xFFE04239 : 0;
    const Argb pressed = red_hover ? 0xFFC73932 : 0;
    button->state_fill[1].SetStartColor(hover).SetStopColor(hover);
    button->state_fill[2].SetStartColor(pressed).SetStopColor(pressed);
    button->normal_colour = 0xFF58585A;
    button->setCursor(Qt::PointingHandCursor);
}

void MainWindow::CreatePages() {
    for (const PageEntry& entry : PageTable()) {
        KestrinPage* page = entry.factory ? entry.factory(context_, this)
                                          : new PlaceholderPage(context_, entry.dialog_id, this);
        page->hide();
        const QString title = context_.Resources().LoadString(entry.title_string);
        page->setWindowTitle(title);
        page->setGeometry(content_rect_);
        auto bookmark = std::make_shared<Bookmark>();
        bookmark->dialog_id = entry.dialog_id;
        bookmark->title = title;
        bookmark->description = QStringLiteral("Description");
        bookmark->image = entry.image;
        bookmark->page = page;
        if (entry.parent_id != 0) Bookmark::SetParent(bookmark, navigation_.Find(entry.parent_id));
        navigation_.Add(bookmark);
        page->SetHomePage(entry.parent_id == 0);
        connect(page, &KestrinPage::navigateRequested, this, &MainWindow::NavigateTo,
                Qt::QueuedConnection);
        connect(page, &KestrinPage::mainWindowMessage, this, &MainWindow::OnMessage,
                Qt::QueuedConnection);
    }
    for (const auto& bookmark : navigation_.Bookmarks()) bookmark->page->InitPage();
    // The quarantine page hands one record to the analysis page, which opens its wizard
    // for it when shown. Direct: the record is the sender's and lives for the call only.
    if (auto* quarantine = qobject_cast<QuarantinePage*>(Page(QuarantinePage::kDialogId))) {
        connect(quarantine, &QuarantinePage::sendForAnalysis, this, [this](const Quarantine& record) {
            SendPageMessage(AnalysisPage::kDialogId, kSendForAnalysis, 0,
                            reinterpret_cast<int64_t>(&record));
            NavigateTo(AnalysisPage::kDialogId);
        }, Qt::DirectConnection);
    }
    SendPageMessage(kHomePage, kPagesCreated);
    popup_ = new PopupActionDialog(context_, this);
    popup_->hide();
}

KestrinPage* MainWindow::Page(int page_id) const {
    auto bookmark = navigation_.Find(page_id);
    return bookmark ? bookmark->page : nullptr;
}

int MainWindow::CurrentPage() const {
    const auto& current = navigation_.Current();
    return current ? current->dialog_id : 0;
}

bool MainWindow::SendPageMessage(int page_id, int message, int64_t wparam, int64_t lparam) {
    KestrinPage* page = Page(page_id);
    return page && page->OnPageMessage(message, wparam, lparam);
}

void MainWindow::RunSettings() {
    DialogFactory factory = SettingsDialogFactory();
    if (!factory) return;
    settings_open_ = true;
    QDialog* dialog = factory(context_, this);
    if (auto* settings = qobject_cast<SettingsDialog*>(dialog)) settings->SelectTab(settings_tab_);
    settings_tab_ = 1;
    run_modal(*dialog);
    delete dialog;
    settings_open_ = false;
}

void MainWindow::RunSettingsWhenReady() {
    const qint64 waited = since_made_.elapsed();
    Kestrin::UI::ServiceEventBridge& bridge = context_.Bridge();
    if (context_.SystemInfo() || waited >= settings_wait_ms || bridge.Connector().IsServiceAbsent()) {
        // Without the service's values the settings open all the same and say that it is
        // away: a click that seems to do nothing is no answer.
        RunSettings();
        return;
    }
    // Just started (with "settings"): the connection is being made, and its first system
    // information gives the values the settings show. They wait for it, briefly, while a
    // service may still give it: an attempt that finds none (no socket, or one nobody
    // listens on) ends the wait at once.
    if (settings_waiting_) return;
    settings_waiting_ = true;
    auto waits = std::make_shared<std::vector<QMetaObject::Connection>>();
    const auto run = [this, waits] {
        for (const QMetaObject::Connection& wait : *waits) disconnect(wait);
        if (!settings_waiting_) return;
        settings_waiting_ = false;
        if (!settings_open_) RunSettings();
    };
    waits->push_back(connect(&context_, &GuiContext::systemInfoArrived, this, run, Qt::QueuedConnection));
    waits->push_back(connect(&bridge, &Kestrin::UI::ServiceEventBridge::connectionChanged, this,
                             [run](bool connected) {
                                 if (!connected) run();
                             },
                             Qt::QueuedConnection));
    QTimer::singleShot(int(settings_wait_ms - waited), this, run);
}

void MainWindow::NavigateTo(int page_id) {
    if (page_id == kSettingsPage) {
        // A second request while the dialog is open only shows the home page behind it.
        if (!settings_open_) RunSettingsWhenReady();
        page_id = kHomePage;
    }
    if (CurrentPage() == page_id && navigation_.Current()->page->isVisible()) return;
    for (const auto& bookmark : navigation_.Bookmarks()) bookmark->page->hide();
    if (!navigation_.Select(page_id)) return;
    const std::shared_ptr<Bookmark>& bookmark = navigation_.Current();
    KestrinPage* page = bookmark->page;
    if (page->IsHomePage()) {
        back_link_->hide();
        parent_title_link_->hide();
        header_title_.clear();
    } else {
        back_link_->show();
        parent_title_link_->show();
        header_title_ = bookmark->title;
        header_image_ = bookmark->image;
    }
    if (auto parent = bookmark->parent.lock()) {
        back_target_ = parent->dialog_id;
        parent_title_link_->setText(parent->title);
        parent_title_link_->Invalidate();
        page->SetBackTarget(parent->dialog_id, parent->title);
        top_level_ = false;
    } else {
        if (page->BackButton()) page->BackButton()->hide();
        top_level_ = true;
    }
    Invalidate();
    page->setGeometry(content_rect_);
    page->show();
    page->raise();
}

void MainWindow::Back() {
    if (back_target_ != 0) NavigateTo(back_target_);
}

void MainWindow::StartScan(const QStringList& paths) {
    const QString name = paths.size() == 1
                             ? paths.front()
                             : context_.Resources().LoadString(kMultipleFileScanText);
    SendRequest(MakeScanFiles(ServiceRequestKind::ScanFiles, paths, name))
        ->Then([this](const ServiceResponse& reply) {
            // Only a scan the service took shows its progress.
            if (reply.Kind != ServiceResponseKind{0}) OnMessage(kShowScanProgress, 0, 0);
        });
}

void MainWindow::Act(const CommandLine& command) {
    switch (command.Command().Type) {
        case kScanCommand: {
            // Without a usable path nothing is sent: the scan page opens to choose one.
            const QStringList paths = command.ScanPaths();
            if (paths.isEmpty())
                NavigateTo(kScanPage);
            else
                StartScan(paths);
            break;
        }
        case kSettingsCommand:
            NavigateTo(kSettingsPage);
            break;
        case kHelpCommand:
            NavigateTo(kHelpPage);
            break;
        case kQuarantineCommand:
            NavigateTo(kQuarantinePage);
            break;
        case kUpdateCommand:
            NavigateTo(kUpdatePage);
            break;
        case kAboutCommand:
            NavigateTo(kAboutPage);
            break;
        case kScanRemovableDrivesCommand:
            OnMessage(kScanRemovableDrives, 0, 0);
            break;
        default:
            NavigateTo(kHomePage);
            break;
    }
}

void MainWindow::OnMessage(int message, qint64 wparam, qint64 lparam) {
    switch (message) {
        case kNavigatePage:
            NavigateTo(int(lparam));
            break;
        case kServiceStateChanged:
            Invalidate();
            for (const auto& bookmark : navigation_.Bookmarks())
                bookmark->page->OnPageMessage(kServiceStateChanged, 0, 0);
            break;
        case kSelectScanType:
            // A page hands a scan type to the scan progress page and shows it.
            if (!Page(kScanProgressPage)) break;
            SendPageMessage(kScanProgressPage, kSelectScanType, wparam);
            NavigateTo(kScanProgressPage);
            break;
        case kShowScanProgress:
            SendPageMessage(kScanProgressPage, kSelectScanType, 1);
            NavigateTo(kScanProgressPage);
            break;
        case kScanRemovableDrives:
            // The scan progress page offers the drives and starts the scan.
            SendPageMessage(kScanProgressPage, kSelectScanType, 3);
            NavigateTo(kScanProgressPage);
            break;
        case kShowPopupAction:
            if (wparam != 0) popup_->show();
            break;
        case kShowSettingsTab:
            if (!settings_open_) settings_tab_ = int(wparam);
            NavigateTo(kSettingsPage);
            break;
        default:
            break;
    }
}

void MainWindow::RefreshNotifications() {
    NotificationManager::Instance().Rebuild(context_);
    for (const auto& bookmark : navigation_.Bookmarks())
        bookmark->page->OnPageMessage(kRefreshPage, 0, 0);
    Invalidate();
}

void MainWindow::OpenWebSite() {
    OpenWebAddressOrSay(ProductWebAddress(), this, context_.Resources());
}

void MainWindow::reject() {
    // Escape does not close the main window; the close button and the window system do.
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The window system's close: the program ends as with the close button.
    event->accept();
    done(-1);
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
    // The header controls take their own presses; a press on the header's background moves
    // the window.
    if (event->button() == Qt::LeftButton && header_rect_.contains(event->position().toPoint())) {
        if (QWindow* window = windowHandle()) window->startSystemMove();
        event->accept();
        return;
    }
    GuiDialog::mousePressEvent(event);
}

void MainWindow::Draw(int, QPainter& painter, int width, int height) {
    NotificationManager& notifications = NotificationManager::Instance();
    notifications.Rebuild(context_);
    const int level = notifications.MaxPriority();
    const HeaderStatus status =
        StatusForLevel(level, context_.State().UpdateAvailable, context_.IsReported());
    const Kestrin::UI::ContextualStyleTheme theme = Kestrin::UI::ContextualStyleTheme::Instance();
    const Argb level_colour = level >= 0 && level < 5 ? theme[level] : 0;

    FillBox(painter, QRectF(0, 0, 180, 180), 0xFFECEAE5);
    FillBox(painter, QRectF(180, 0, 670, 50), 0xFFFFFFFF);
    FillBox(painter, content_rect_, 0xFFFFFFFF);
    FillBox(painter, QRectF(0, 180, width, 2), 0xFF007EAC);

    DrawResourceImage(painter, 511, QRectF(57, 32, 66, 85), 0xFF0080BC);
    DrawResourceImage(painter, 550, QRectF(30, 127, 120, 20), 0xFF58585A);
    painter.setFont(MakeFont(11, false));
    painter.setPen(ToColor(0xFF58585A));
    painter.drawText(QRectF(195, 15, 300, 20), Qt::AlignLeft | Qt::AlignTop, kEditionName);

    if (top_level_) {
        FillBox(painter, QRectF(180, 50, 670, 130), level_colour);
        if (status.icon) DrawResourceImage(painter, status.icon, QRectF(211, 56, 118, 118), 0xFFFFFFFF);
        if (status.text) {
            const QString text = context_.Resources().LoadString(status.text);
            const QFont font = MakeFont(20, true);
            if (QFontMetricsF(font).horizontalAdvance(text) <= 375) {
                Kestrin::UI::DrawTrimmedText(painter, QRectF(350, 92, 375, 28), text, font,
                                             Qt::white, Kestrin::UI::kNear, Kestrin::UI::kCentre);
            } else {
                // A longer status (not connected) takes two lines around the same middle.
                painter.save();
                painter.setFont(font);
                painter.setPen(Qt::white);
                painter.drawText(QRectF(350, 64, 360, 84),
                                 Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, text);
                painter.restore();
            }
        }
        if (status.picture) DrawRightAligned(painter, status.picture, 818, 50, 130, status.colour);
    } else {
        // While the service is away every page's header says so, as the home page's does:
        // its colour and its picture (a page's own may be a shield with a check mark).
        const bool reported = context_.IsReported();
        FillBox(painter, QRectF(180, 50, 670, 130), reported ? theme[0] : level_colour);
        if (reported)
            DrawRightAligned(painter, header_image_, 818, 50, 130, 0xFF0082B5);
        else
            DrawRightAligned(painter, status.picture, 818, 50, 130, status.colour);
        Kestrin::UI::DrawTrimmedText(painter, QRectF(243, 93, 560, 28),
                                     Kestrin::UI::ToUpperLocale(header_title_),
                                     MakeFont(20, true), Qt::white, Kestrin::UI::kNear,
                                     Kestrin::UI::kNear);
        painter.save();
        painter.setFont(MakeFont(13, false));
        painter.setPen(Qt::white);
        painter.drawText(QRectF(243, 125, reported ? 295 : 460, 35),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         reported ? context_.Resources().LoadString(kRegularScansText)
                                  : context_.NotConnectedText());
        painter.restore();
    }

    const int footer_top = content_rect_.bottom() + 1;
    FillBox(painter, QRectF(0, footer_top, width, height - footer_top), 0xFFF4F2EC);
    FillBox(painter, QRectF(0, footer_top, width, 3), 0xFF007EAC);
    FillBox(painter, QRectF(0, 0, width, 3), level_colour);
    FillBox(painter, QRectF(0, height - 3, width, 3), level_colour);
    FillBox(painter, QRectF(0, 0, 3, height), level_colour);
    FillBox(painter, QRectF(width - 3, 0, 3, height), level_colour);
}

}  // namespace Velnor::Gui
