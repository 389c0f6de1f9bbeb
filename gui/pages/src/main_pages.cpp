#include "gui/pages/main_pages.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "gui/command_line.h"
#include "gui/pages/favorites_dialog.h"
#include "gui/pages/gui_config.h"
#include "gui/pages/page_registry.h"
#include "gui/pages/link_text.h"
#include "gui/pages/notification_manager.h"
#include "gui/pages/removable_scan_control.h"
#include "gui/pages/web_addresses.h"
#include "ui/widgets/buttons.h"

namespace Velnor::Gui {

namespace {

using Kestrin::UI::Argb;
using Kestrin::UI::ToColor;

// Texts of the resource library.
constexpr int kLastUpdateText = 468;
constexpr int kAboutTitleText = 580;
constexpr int kProgramVersionText = 9002;
constexpr int kSignatureDatabaseText = 9003;
constexpr int kComputerProtectionText = 9004;
constexpr int kWebProtectionText = 9005;
constexpr int kMailProtectionText = 9006;
constexpr int kOnText = 9007;
constexpr int kOffText = 9008;


// Flat tile styling of the home page's shortcuts and the footer: no borders, transparent
// normal fill, the given hover and pressed fill.
void FlatStates(Kestrin::UI::AdvancedButton* button, Argb active_fill) {
    for (int state = 0; state < 3; ++state) {
        button->frame_border[state].SetWidth(0);
        button->frame_border[state].radius.SetUniformValue(0);
    }
    button->state_fill[0].SetStartColor(0).SetStopColor(0);
    button->state_fill[1].SetStartColor(active_fill).SetStopColor(active_fill);
    button->state_fill[2].SetStartColor(active_fill).SetStopColor(active_fill);
}

}  // namespace

// ---- Information panel -----------------------------------------------------------------

InformationPanel::InformationPanel(GuiContext& context, QWidget* parent)
    : AdvancedCustomControl(parent), context_(context) {
    setObjectName("informationPanel");
}

QStringList InformationPanel::Lines() const {
    const Kestrin::UI::ResourceHandle& texts = context_.Resources();
    // Nothing is shown as on that the service has not reported on this connection.
    if (!context_.IsReported()) return {texts.LoadString(kNotConnectedText)};
    const ServiceState& state = context_.State();
    auto on_off = [&texts](bool on) { return texts.LoadString(on ? kOnText : kOffText); };
    QString program = texts.LoadString(kProgramVersionText) + ": " + QString::number(state.BuildNumber);
    // The loaded set's date is the update line's, beside the panel.
    QString database = texts.LoadString(kSignatureDatabaseText) + ": " +
                       QString::number(state.VersionNumber);
    return {program, database,
            texts.LoadString(kComputerProtectionText) + ": " + on_off(state.ComputerProtection) +
                "    " + texts.LoadString(kWebProtectionText) + ": " +
                on_off(state.WebProtection) + "    " + texts.LoadString(kMailProtectionText) +
                ": " + on_off(state.ProtectionSwitch3)};
}

void InformationPanel::Draw(int, QPainter& painter, int width, int height) {
    const QFont font = PixelFont(12, Kestrin::UI::Font::kRegular);
    const qreal line = QFontMetricsF(font).height() + 4;
    const QStringList lines = Lines();
    qreal y = std::max<qreal>(0, (height - line * lines.size()) / 2);
    for (const QString& text : lines) {
        Kestrin::UI::DrawTrimmedText(painter, QRectF(0, y, width, line), text, font,
                                     ToColor(0xFF58585A), Kestrin::UI::kNear,
                                     Kestrin::UI::kCentre);
        y += line;
    }
}

// ---- Home page -------------------------------------------------------------------------

const DialogTemplate& HomePage::Template() {
    static const DialogTemplate dialog{kDialogId,
                                       480,
                                       325,
                                       {
                                           {kUpdateShortcut, "button", "Update", 0, 105, 154, 31},
                                           {kToolsShortcut, "button", "Tools", 0, 136, 154, 31},
                                           {kQuickScanButton, "button", "QUICK SCAN", 0, 74, 154, 31},
                                           {kFullScanButton, "button", "FULL SCAN", 0, 198, 154, 31},
                                           {kCustomScanButton, "button", "CUSTOM SCAN", 0, 198, 154, 31},
                                           {kRemovableScanButton, "button", "REMOVABLE DISK SCAN", 0, 198, 154, 31},
                                           {kHelpShortcut, "button", "Help", 0, 198, 154, 31},
                                           {kScanShortcut, "button", "VIRUS SCAN", 0, 198, 154, 31},
                                           {kQuarantineShortcut, "button", "QUARANTINE", 0, 198, 154, 31},
                                       }};
    return dialog;
}

HomePage::HomePage(GuiContext& context, QWidget* parent)
    : KestrinPage(context, kDialogId, parent),
      config_path(GuiConfig::FilePath()),
      removable_(*this, [this] { return RemovableScanButton(); }) {
    run_modal = [](QDialog& dialog) { return dialog.exec(); };
    for (ServiceEventKind kind :
         {ServiceEventKind::TaskBegin, ServiceEventKind::FileBegin, ServiceEventKind::TaskEnd,
          ServiceEventKind::AllProtectionEnabled, ServiceEventKind::AllProtectionDisabled,
          ServiceEventKind::NotificationsEnabled, ServiceEventKind::NotificationsDisabled,
          ServiceEventKind::HardwareChanged, ServiceEventKind::RemovableDeviceProtection})
        SubscribeEvent(static_cast<int32_t>(kind));
}

void HomePage::InitPage() {
    KestrinPage::InitPage();
    const DialogTemplate& layout = Template();
    struct ToolbarSpec {
        int control;
        int scan_type;
        uint32_t image;
    };
    const ToolbarSpec toolbar[] = {{kQuickScanButton, kSmartScan, 536},
                                   {kFullScanButton, kCompleteScan, 537},
                                   {kCustomScanButton, kCustomScan, 538},
                                   {kRemovableScanButton, kRemovableScan, 539}};
    for (const ToolbarSpec& spec : toolbar) {
        auto* button = new Kestrin::UI::ToolbarButton(this);
        button->setObjectName(QString("button%1").arg(spec.control));
        button->setText(layout.Find(spec.control)->text);
        button->LoadImage(spec.image);
        button->caption_font.SetSize(16);
        button->image_scale = 0.5f;
        button->setProperty("pageId", kScanProgressPage);
        // A button keeps the scan of its place while it shows the scan progress page;
        // as a favourite of another page it leads to that page.
        connect(button, &QAbstractButton::clicked, this, [this, button, type = spec.scan_type] {
            const int page = button->property("pageId").toInt();
            if (page == kScanProgressPage)
                ShowScanProgressPage(type);
            else
                NavigateTo(page);
        });
        toolbar_.push_back(button);
    }
    // "Add Favorite" joins the toolbar once favourites were chosen.
    add_favorite_ = new Kestrin::UI::ToolbarButton(this);
    add_favorite_->setObjectName(QString("button%1").arg(kAddFavoriteButton));
    add_favorite_->setText("Add Favorite");
    add_favorite_->LoadImage(534);
    add_favorite_->caption_font.SetSize(16);
    add_favorite_->image_scale = 0.5f;
    add_favorite_->hide();
    connect(add_favorite_, &QAbstractButton::clicked, this, &HomePage::OnAddFavorite);
    // The toolbar's context menu offers the same command while the button is hidden.
    for (auto* button : toolbar_) {
        button->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(button, &QWidget::customContextMenuRequested, this, &HomePage::OnAddFavorite);
    }
    GuiConfig stored(config_path);
    stored.Load();
    if (stored.Favorites != std::array<int32_t, 4>{})
        ApplyFavorites();
    else
        LayoutToolbar();
    LayoutShortcuts();
    information_ = new InformationPanel(Context(), this);
    information_->setGeometry(370, 300, 476, 87);
    information_->show();
}

void HomePage::AddShortcut(Kestrin::UI::DashboardButton* tile, int page_id, uint32_t image) {
    tile->setGeometry(15 + shortcut_cursor_, 44, 145, 145);
    shortcut_cursor_ = tile->geometry().right() + 1;
    tile->LoadImage(image);
    tile->caption_font.SetSize(16);
    tile->image_scale = 0.5f;
    FlatStates(tile, 0xFFF4F2EC);
    tile->show();
    shortcuts_.push_back(tile);
    if (!tile->property("pageId").isValid()) {
        tile->setProperty("pageId", page_id);
        connect(tile, &QAbstractButton::clicked, this, [this, page_id] { NavigateTo(page_id); });
    }
}

void HomePage::LayoutShortcuts() {
    struct ShortcutSpec {
        int control;
        int page;
        uint32_t image;
    };
    const ShortcutSpec specs[] = {{kScanShortcut, kScanPage, 521},
                                  {kUpdateShortcut, kUpdatePage, 514},
                                  {kToolsShortcut, 203, 326},
                                  {kQuarantineShortcut, kQuarantinePage, 529},
                                  {kHelpShortcut, kHelpPage, 659}};
    const std::vector<Kestrin::UI::DashboardButton*> previous = shortcuts_;
    shortcuts_.clear();
    shortcut_cursor_ = 15;
    for (size_t i = 0; i < std::size(specs); ++i) {
        Kestrin::UI::DashboardButton* tile = i < previous.size() ? previous[i] : nullptr;
        if (!tile) {
            tile = new Kestrin::UI::DashboardButton(this);
            tile->setObjectName(QString("button%1").arg(specs[i].control));
            tile->setText(Template().Find(specs[i].control)->text);
        }
        AddShortcut(tile, specs[i].page, specs[i].image);
    }
    Invalidate();
}

double HomePage::MeasureToolbarButton(const QString& caption, const QFont& font) {
    const double h = 45;
    const float s = float(h * 0.6);
    return Kestrin::UI::MeasureString(caption, font).width() + s + (h - s) * 0.5 * 3;
}

std::vector<int> HomePage::ToolbarWidths(const std::vector<double>& measures) {
    const double total = std::accumulate(measures.begin(), measures.end(), 0.0);
    std::vector<int> widths;
    const int a = 5, b = 850;
    for (double measure : measures)
        widths.push_back(total > 0 ? int((b - 2 * a) * measure / total) : 0);
    return widths;
}

void HomePage::LayoutToolbar() {
    std::vector<Kestrin::UI::ToolbarButton*> shown = toolbar_;
    if (add_favorite_ && add_favorite_->isVisibleTo(this)) shown.push_back(add_favorite_);
    std::vector<double> measures;
    for (auto* button : shown)
        measures.push_back(MeasureToolbarButton(button->text(), button->caption_font.CreateFont()));
    const std::vector<int> widths = ToolbarWidths(measures);
    int x = 5;
    for (size_t i = 0; i < shown.size(); ++i) {
        shown[i]->setGeometry(x, 243, widths[i], 45);
        x += widths[i];
    }
}

std::array<int, 4> HomePage::FavoritePages(const std::array<int32_t, 4>& stored) {
    static constexpr int kDefaults[] = {kScanProgressPage, kScanProgressPage, kScanProgressPage,
                                        kQuarantinePage};
    std::array<int, 4> pages{};
    size_t next = 0;
    for (size_t k = 0; k < stored.size(); ++k) {
        pages[k] = stored[k];
        if (stored[k] != 0) continue;
        while (next < std::size(kDefaults)) {
            const int candidate = kDefaults[next++];
            if (std::find(stored.begin(), stored.end(), candidate) == stored.end()) {
                pages[k] = candidate;
                break;
            }
        }
    }
    return pages;
}

void HomePage::OnAddFavorite() {
    FavoritesDialog dialog(Context(), config_path, this);
    if (run_modal(dialog) == QDialog::Accepted) ApplyFavorites();
}

void HomePage::ApplyFavorites() {
    if (!add_favorite_) return;  // before InitPage
    GuiConfig stored(config_path);
    stored.Load();
    const std::array<int, 4> pages = FavoritePages(stored.Favorites);
    for (size_t k = 0; k < pages.size() && k < toolbar_.size(); ++k) {
        const PageEntry* entry = nullptr;
        for (const PageEntry& candidate : PageTable())
            if (candidate.dialog_id == pages[k]) entry = &candidate;
        if (!entry) continue;  // no such page: the button stays as it was
        Kestrin::UI::ToolbarButton* button = toolbar_[k];
        button->setProperty("pageId", entry->dialog_id);
        button->LoadImage(uint32_t(entry->image));
        button->setText(Context().Resources().LoadString(entry->title_string).toUpper());
        // Only a scan button follows the removable drives.
        if (entry->dialog_id != kScanProgressPage) button->setEnabled(true);
        button->Invalidate();
    }
    add_favorite_->show();
    LayoutToolbar();
    Invalidate();
}

Kestrin::UI::ToolbarButton* HomePage::RemovableScanButton() const {
    if (toolbar_.size() < 4 || toolbar_[3]->property("pageId").toInt() != kScanProgressPage)
        return nullptr;
    return toolbar_[3];
}

void HomePage::showEvent(QShowEvent* event) {
    KestrinPage::showEvent(event);
    if (!toolbar_.empty()) removable_.Refresh();
}

bool HomePage::OnPageMessage(int message, int64_t wparam, int64_t lparam) {
    if (message == kSystemInfoStored) {
        LayoutShortcuts();
        information_->Invalidate();
        return true;
    }
    if (message == kServiceStateChanged && information_) information_->Invalidate();
    return KestrinPage::OnPageMessage(message, wparam, lparam);
}

void HomePage::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    switch (static_cast<ServiceEventKind>(kind)) {
        case ServiceEventKind::AllProtectionEnabled:
        case ServiceEventKind::AllProtectionDisabled:
        case ServiceEventKind::NotificationsDisabled:
        case ServiceEventKind::NotificationsEnabled:
            // The context follows these events itself and the main window repaints its
            // header on its change; the page repaints its own parts.
            Invalidate();
            if (information_) information_->Invalidate();
            break;
        case ServiceEventKind::HardwareChanged:
            removable_.HardwareChanged(argument);
            break;
        case ServiceEventKind::RemovableDeviceProtection: {
            auto* flag = dynamic_cast<ServiceRemovableDeviceProtectionResponse*>(argument);
            if (!flag) break;
            ServiceState state = Context().State();
            state.RemovableDeviceProtection = flag->IsEnabled;
            Context().SetState(state);
            LayoutShortcuts();
            break;
        }
        default:
            break;
    }
}

QString HomePage::UpdateLine() const {
    return LoadString(kLastUpdateText) + Context().FormatDateTime();
}

void HomePage::Draw(int frame, QPainter& painter, int width, int height) {
    KestrinPage::Draw(frame, painter, width, height);
    NotificationManager::Instance().Rebuild(Context());
    FillBox(painter, QRectF(0, 0, width, height), 0xFFFFFFFF);
    int y0 = 44 + 145 + 44;
    for (auto* tile : shortcuts_)
        if (tile->objectName() == QString("button%1").arg(kUpdateShortcut))
            y0 = tile->geometry().bottom() + 1 + 44;
    FillBox(painter, QRectF(0, y0, width, 65), 0xFF0080BC);
    FillBox(painter, QRectF(0, y0, width, 3), 0xFF00709A);
    FillBox(painter, QRectF(0, y0 + 65, width, 85), 0xFFF4FBFE);
    Kestrin::UI::DrawTrimmedText(painter, QRectF(63, 323, 846 - 63, 15), UpdateLine(),
                                 PixelFont(12, Kestrin::UI::Font::kRegular),
                                 ToColor(0xFF58585A), Kestrin::UI::kNear, Kestrin::UI::kCentre);
    DrawResourceImage(painter, 514, QRectF(30, 323, 17, 15), 0xFF58585A);
}

// ---- About page ------------------------------------------------------------------------

AboutPage::AboutPage(GuiContext& context, QWidget* parent)
    : KestrinPage(context, kDialogId, parent), body_font(this), heading_font(this) {
    body_font.SetSize(9);
    heading_font.SetSize(12);
    heading_font.style = Kestrin::UI::Font::kBold;
}

QString AboutPage::Heading() {
    return QString::fromUtf8("VELNOR %1 Hakkında®").arg(kEditionName);
}

QString AboutPage::Body() {
    return QString::fromUtf8(
               "  VELNOR %1 gelişmiş güvenlik seçenekleri ile dünya çapında tüketiciler ve "
               "işletmeleri tarafından tercih edilmektedir. Sezgisel algılama alanında,\n "
               "gelişmekte olan virüsleri öngörerek herhangi bir zarar vermeden etkisiz hale "
               "getirebilecek şekilde teknolojimizi geliştirmekteyiz.\n Devlet kurumlarında ve "
               "kurumsal şirketlerde ağ yoluyla bulaşabilecek her türlü zararlı yazılımdan "
               "korumayı ve internet ortamında rahatlıkla çalışma ortamını sağlıyoruz.")
        .arg(kEditionName);
}

void AboutPage::Draw(int, QPainter& painter, int, int) {
    // No page background: what lies behind the page shows, with the two texts over it.
    painter.save();
    painter.setPen(ToColor(0xFF666666));
    // Unclipped and unwrapped: lines break only at their line breaks.
    auto draw = [&painter](const QString& text, const QFont& font, qreal x, qreal y) {
        painter.setFont(font);
        const QFontMetricsF metrics(font);
        qreal top = y;
        for (const QString& line : text.split('\n')) {
            painter.drawText(QPointF(x, top + metrics.ascent()), line);
            top += metrics.lineSpacing();
        }
    };
    draw(Body(), body_font.CreateFont(), 45, 60);
    draw(Heading(), heading_font.CreateFont(), 45, 20);
    painter.restore();
}

// ---- Help page -------------------------------------------------------------------------

const DialogTemplate& HelpPage::Template() {
    static const DialogTemplate dialog{
        kDialogId,
        377,
        295,
        {
            {kSupportText, "text",
             "If you have any questions, you can visit our frequently asked questions down "
             "below.",
             39, 25, 406, 12},
            {kFaqLink, "link", "Frequently Asked Questions", 39, 38, 200, 12},
            {kAboutLink, "link", "About VELNOR", 39, 136, 302, 12},
            {kSupportHeading, "text", "Customer Support", 39, 11, 98, 12},
            {kMoreHeading, "text", "Additional informations", 39, 123, 100, 12},
            {1181, "text", "This here help page", 304, 226, 69, 8},
            {kSupportImage, "image", "", 13, 6, 18, 18},
            {kMoreImage, "image", "", 13, 119, 18, 19},
        }};
    return dialog;
}

HelpPage::HelpPage(GuiContext& context, QWidget* parent) : KestrinPage(context, kDialogId, parent) {}

void HelpPage::InitPage() {
    KestrinPage::InitPage();
    const DialogTemplate& layout = Template();
    auto image = [&](int control, uint32_t id) {
        auto* picture = new Kestrin::UI::AdvancedImage(this);
        picture->setObjectName(QString("image%1").arg(control));
        picture->setGeometry(ControlRect(*layout.Find(control)));
        picture->LoadImage(id);
        picture->colourise = true;
        picture->tint_colour = 0xFF424242;
    };
    image(kSupportImage, 257);
    image(kMoreImage, 252);
    auto text = [&](int control, bool bold) {
        auto* label = new Kestrin::UI::AdvancedText(this);
        label->setObjectName(QString("text%1").arg(control));
        label->setGeometry(ControlRect(*layout.Find(control)));
        label->font.style = bold ? Kestrin::UI::Font::kBold : Kestrin::UI::Font::kRegular;
        label->font.SetSize(11);
        label->vertical_alignment = Kestrin::UI::kCentre;
        label->SetText(layout.Find(control)->text);
        return label;
    };
    text(kSupportHeading, true);
    text(kSupportText, false);
    more_heading_ = text(kMoreHeading, true);
    auto link = [&](int control, const QString& caption) {
        auto* label = new LinkText(this);
        label->setObjectName(QString("link%1").arg(control));
        label->setGeometry(ControlRect(*layout.Find(control)));
        label->vertical_alignment = Kestrin::UI::kCentre;
        label->font.SetSize(11);
        label->SetText(caption);
        label->StyleAsLink(0xFF0000FF);
        return label;
    };
    faq_ = link(kFaqLink, layout.Find(kFaqLink)->text);
    about_ = link(kAboutLink, LoadString(kAboutTitleText));
    connect(faq_, &LinkText::clicked, this,
            [this] { OpenWebAddressOrSay(HelpAddress(HelpTopic::kFrequentlyAskedQuestions), window(),
                                         Context().Resources()); });
    connect(about_, &LinkText::clicked, this,
            [this] { OpenWebAddressOrSay(HelpAddress(HelpTopic::kAbout), window(),
                                         Context().Resources()); });
}

int HelpPage::SeparatorY() const {
    if (!faq_ || !more_heading_) return 0;
    return (faq_->geometry().bottom() + 1 + more_heading_->geometry().top()) / 2;
}

void HelpPage::Draw(int frame, QPainter& painter, int width, int height) {
    KestrinPage::Draw(frame, painter, width, height);
    FillBox(painter, QRectF(20, SeparatorY(), width - 40, 1), 0xFFCCCCCC);
}

// ---- Tile pages ------------------------------------------------------------------------

QRect TilePage::SlotRect(int slot) {
    return QRect(10 + 208 * (slot % 4), 15 + 132 * (slot / 4), 203, 122);
}

TilePage::TilePage(GuiContext& context, int dialog_id, std::vector<Tile> tiles, QWidget* parent)
    : KestrinPage(context, dialog_id, parent), tiles_(std::move(tiles)) {}

void TilePage::InitPage() {
    KestrinPage::InitPage();
    int slot = 0;
    for (const Tile& tile : tiles_) {
        auto* button = new Kestrin::UI::NavigationButton(this);
        button->setObjectName(QString("button%1").arg(tile.control));
        button->setText(QString::fromUtf8(tile.text));
        button->LoadImage(tile.image);
        // The template's font is small: the longest titles fit the tile.
        button->title_line_font.SetSize(11);
        button->detail_font.SetSize(10);
        button->setGeometry(SlotRect(slot++));
        button->setEnabled(tile.enabled);
        button->setVisible(tile.visible);
        if (tile.settings_tab != 0)
            connect(button, &QAbstractButton::clicked, this,
                    [this, tab = tile.settings_tab] { emit mainWindowMessage(kShowSettingsTab, tab, 0); });
        else if (tile.target != 0)
            connect(button, &QAbstractButton::clicked, this,
                    [this, target = tile.target] { NavigateTo(target); });
        buttons_.push_back(button);
    }
}

Kestrin::UI::NavigationButton* TilePage::TileButton(int control) const {
    for (size_t i = 0; i < tiles_.size() && i < buttons_.size(); ++i)
        if (tiles_[i].control == control) return buttons_[i];
    return nullptr;
}

ProtectionPage::ProtectionPage(GuiContext& context, QWidget* parent)
    : TilePage(context, kDialogId,
               {
                   {1240, "VIRUS SCAN", 521, kScanPage, true, true},
                   {1241, "ANTISPAM", 522, kScanPage, true, false},
                   {1242, "VULNERABILITY", 523, kScanPage, true, false},
                   {1243, "WEB PROTECTION", 524, kScanPage, true, false},
                   {1244, "FIREWALL", 525, kScanPage, true, false},
               },
               parent) {}

DataSecurityPage::DataSecurityPage(GuiContext& context, QWidget* parent)
    : TilePage(context, kDialogId,
               {
                   // No page of its own: the settings of removable drives are on the
                   // settings window's Active Protection tab ("USB Drive Protection").
                   {1106, "External Media Management\nProvides to you block the unauthorized devices",
                    526, kSettingsPage, true, true, 2},
                   {1143, "Data Shredder\nProvides to you delete your data permenantly", 528, 162,
                    false, false},
                   {1047, "Data Case\nIt helps you protect your data", 527, 157, false, false},
               },
               parent) {}

ToolsPage::ToolsPage(GuiContext& context, QWidget* parent)
    : TilePage(context, kDialogId,
               {
                   {306, "SUBMIT SAMPLES FOR ANALYSIS\nSend file to VELNOR Research Labs", 531, 148,
                    true, true},
                   {307, "LOG FILES\nShows scan logs", 540, 612, true, true},
                   {308, "QUARANTINE\nShows objects in quarantine", 529, kQuarantinePage, true, true},
                   {305, "EXCLUSIONS\nShow exclusions", 530, 176, true, true},
                   {720, "Web Threats\nBlocked web threats", 524, 721, true, true},
                   {304, "URL Adress Management\nBlocks access to you specified website", 524, 171,
                    false, true},
                   {310, "Scheduler\nManage and schedule tasks ", 532, 202, false, true},
                   {309, "Protection Statistics\nThreat and spam statistics", 541, 0, false, true},
               },
               parent) {}

}  // namespace Velnor::Gui
