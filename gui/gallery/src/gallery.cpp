#include "gui/gallery.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QCoreApplication>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>

#include "ui/widgets/buttons.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/dialog.h"
#include "ui/widgets/list_control.h"
#include "ui/widgets/shell_tree.h"

namespace Velnor::Gui {
namespace {

using namespace Kestrin::UI;

// Images of the main user interface's resource library.
constexpr uint32_t kCloseImage = 140;
constexpr uint32_t kSettingsImage = 317;
constexpr uint32_t kBackImage = 349;
constexpr uint32_t kLogoImage = 511;
constexpr uint32_t kHomeImage = 513;
constexpr uint32_t kUpdateImage = 514;
constexpr uint32_t kInfoImage = 252;
constexpr uint32_t kScanImage = 521;
constexpr uint32_t kQuarantineImage = 529;

constexpr int kLabelX = 10;
constexpr int kFirstX = 150;

enum class State { kNormal, kHover, kPressed, kDisabled };
const char* StateName(State state) {
    switch (state) {
        case State::kNormal: return "normal";
        case State::kHover: return "hover";
        case State::kPressed: return "pressed";
        case State::kDisabled: return "disabled";
    }
    return "";
}

// Shows the button in the state for good: no pointer moves over the gallery's controls
// unless someone plays with them.
void Show(AdvancedButton* button, State state) {
    if (state == State::kHover) button->SetState(AdvancedButton::kHover, true);
    if (state == State::kPressed) button->setDown(true);
    if (state == State::kDisabled) button->setEnabled(false);
}

void Caption(QWidget* parent, int y, const QString& text, QColor colour = QColor(0x42, 0x42, 0x42)) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(kLabelX, y, kFirstX - kLabelX - 10, 24);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

}  // namespace

template <class T>
T* Gallery::Add(const QString& name, QWidget* parent, QRect geometry) {
    auto* control = new T(parent);
    control->setGeometry(geometry);
    control->setObjectName(name);
    controls_.insert(name, control);
    return control;
}

QWidget* Gallery::Band(QRect geometry, const QString& title, QColor colour) {
    auto* band = new QWidget(this);
    band->setGeometry(geometry);
    band->setAutoFillBackground(true);
    QPalette palette = band->palette();
    palette.setColor(QPalette::Window, colour);
    band->setPalette(palette);
    Caption(band, (geometry.height() - 24) / 2, title, Qt::white);
    return band;
}

Gallery::Gallery(QWidget* parent) : QWidget(parent) {
    setWindowTitle(tr("Widget gallery"));
    setFixedSize(1000, 1130);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);

    const State all[] = {State::kNormal, State::kHover, State::kPressed, State::kDisabled};
    const State active[] = {State::kNormal, State::kHover, State::kPressed};

    Caption(this, 18, "AdvancedButton");
    for (int i = 0; i < 4; ++i) {
        auto* b = Add<AdvancedButton>(QString("advanced.%1").arg(StateName(all[i])), this,
                                      QRect(kFirstX + i * 190, 10, 180, 40));
        b->setText("Full scan\nEvery file on the disks");
        b->LoadImage(kScanImage);
        Show(b, all[i]);
    }
    auto* centred = Add<AdvancedButton>("advanced.centred", this, QRect(kFirstX, 60, 180, 40));
    centred->setText("Centred text");
    auto* progress = Add<AdvancedButton>("advanced.progress", this, QRect(kFirstX + 190, 60, 180, 40));
    progress->setText("Updating\nDatabases");
    progress->progress_total = 200;
    progress->progress_done = 50;
    auto* menu = new QMenu(this);
    menu->addAction("Shut down");
    menu->addAction("Restart");
    auto* accent = Add<AdvancedButton>("advanced.menu", this, QRect(kFirstX + 380, 60, 180, 40));
    accent->setText("Scan");
    accent->SetMenu(menu);
    accent->accent_index = 1;
    auto* plain_menu = Add<AdvancedButton>("advanced.menu.plain", this, QRect(kFirstX + 570, 60, 180, 40));
    plain_menu->setText("Actions");
    plain_menu->SetMenu(menu);
    Show(plain_menu, State::kHover);

    Caption(this, 126, "BasicButton");
    for (int i = 0; i < 4; ++i) {
        auto* b = Add<BasicButton>(QString("basic.%1").arg(StateName(all[i])), this,
                                   QRect(kFirstX + i * 190, 120, 170, 36));
        b->setText("Start scan");
        b->LoadImage(kScanImage);
        Show(b, all[i]);
    }

    Caption(this, 210, "DashboardButton");
    for (int i = 0; i < 3; ++i) {
        auto* b = Add<DashboardButton>(QString("dashboard.%1").arg(StateName(active[i])), this,
                                       QRect(kFirstX + i * 150, 170, 130, 110));
        b->setText("Protection");
        b->LoadImage(kHomeImage);
        Show(b, active[i]);
    }

    QWidget* links = Band(QRect(0, 290, 1000, 44), "LinkButton", QColor(0x26, 0x32, 0x38));
    for (int i = 0; i < 3; ++i) {
        auto* b = Add<LinkButton>(QString("link.%1").arg(StateName(active[i])), links,
                                  QRect(kFirstX + i * 170, 6, 150, 32));
        b->setText("Back");
        b->LoadImage(kBackImage);
        b->draw_icon_circle = true;
        Show(b, active[i]);
    }
    auto* close = Add<LinkButton>("link.plain", links, QRect(kFirstX + 3 * 170, 6, 150, 32));
    close->setText("Close");
    close->LoadImage(kCloseImage);

    QWidget* toolbar = Band(QRect(0, 338, 1000, 48), "ToolbarButton", QColor(0x37, 0x47, 0x4F));
    for (int i = 0; i < 4; ++i) {
        auto* b = Add<ToolbarButton>(QString("toolbar.%1").arg(StateName(all[i])), toolbar,
                                     QRect(kFirstX + i * 190, 6, 170, 36));
        b->setText("Update");
        b->LoadImage(kUpdateImage);
        Show(b, all[i]);
    }

    Caption(this, 412, "ManagedButton");
    for (int i = 0; i < 4; ++i) {
        auto* b = Add<ManagedButton>(QString("managed.%1").arg(StateName(all[i])), this,
                                     QRect(kFirstX + i * 210, 396, 200, 56));
        b->setText("Quarantine\n3 files kept\nnot drawn");
        b->LoadImage(kQuarantineImage);
        Show(b, all[i]);
    }

    Caption(this, 510, "NavigationButton");
    for (int i = 0; i < 4; ++i) {
        auto* b = Add<NavigationButton>(QString("navigation.%1").arg(StateName(all[i])), this,
                                        QRect(kFirstX + i * 130, 462, 110, 110));
        b->setText("Home\nStatus");
        b->LoadImage(kHomeImage);
        Show(b, all[i]);
    }

    QWidget* tray = Band(QRect(0, 582, 1000, 44), "Tray buttons", QColor(0x90, 0xA4, 0xAE));
    for (int i = 0; i < 3; ++i) {
        auto* b = Add<ActivityButton>(QString("activity.%1").arg(StateName(active[i])), tray,
                                      QRect(kFirstX + i * 140, 7, 130, 30));
        b->setText("Scan");
        b->background_colour = 0xFF6BBC35;
        b->LoadImage(kScanImage);
        Show(b, active[i]);
        auto* m = Add<MenuButton>(QString("menu.%1").arg(StateName(active[i])), tray,
                                  QRect(kFirstX + 430 + i * 140, 7, 130, 30));
        m->setText("Settings");
        m->LoadImage(kSettingsImage);
        Show(m, active[i]);
    }

    Caption(this, 650, "Switch, image, text");
    auto* on = Add<AdvancedSwitch>("switch.checked", this, QRect(kFirstX, 650, 48, 24));
    on->SetCheck(1);
    Add<AdvancedSwitch>("switch.unchecked", this, QRect(kFirstX + 60, 650, 48, 24));
    auto* logo = Add<AdvancedImage>("image.tinted", this, QRect(kFirstX + 130, 636, 64, 64));
    logo->LoadImage(kLogoImage);
    logo->colourise = true;
    logo->tint_colour = 0xFF0080BC;
    auto* fitted = Add<AdvancedImage>("image.fitted", this, QRect(kFirstX + 210, 652, 64, 32));
    fitted->LoadImage(kInfoImage);
    fitted->colourise = true;
    fitted->tint_colour = 0xFF424242;
    auto* path = Add<AdvancedText>("text.path", this, QRect(kFirstX + 290, 652, 220, 20));
    path->trimming = kTrimPath;
    path->SetText("/home/user/Documents/reports/2026/quarterly/summary-final.pdf");
    auto* text = Add<AdvancedText>("text.centred", this, QRect(kFirstX + 530, 646, 260, 32));
    text->horizontal_alignment = kCentre;
    text->vertical_alignment = kCentre;
    text->background_colour = 0xFFECEFF1;
    text->text_colour = 0xFF0277BD;
    text->SetText("Centred on a filled background");

    Caption(this, 790, "Progress ring");
    Add<AdvancedProgressControl>("ring.idle", this, QRect(kFirstX, 710, 180, 180));
    auto* running = Add<AdvancedProgressControl>("ring.running", this, QRect(kFirstX + 190, 710, 180, 180));
    running->show_main_ring = true;
    running->percent = 40;
    running->elapsed_text = running->FormatElapsed(3725);
    running->status_text = "%40.00";
    auto* found = Add<AdvancedProgressControl>("ring.found", this, QRect(kFirstX + 380, 710, 180, 180));
    found->show_main_ring = true;
    found->show_second_ring = true;
    found->percent = 75;
    found->found_count = 2;
    found->second_done = 30;
    found->second_total = 100;
    found->elapsed_text = found->FormatElapsed(59);
    found->status_text = "%75.00";

    Caption(this, 910, "List, tree, scroll");
    auto* list = Add<AdvancedListCtrl>("list", this, QRect(kFirstX, 900, 400, 200));
    auto* rows = new QStandardItemModel(0, 4, list);
    rows->setHorizontalHeaderLabels({"Time", "Object Name", "Reason", "Action"});
    for (int i = 0; i < 4; ++i) {
        rows->appendRow({new QStandardItem(QString("2026-12-0%1 10:1%1").arg(i + 1)),
                         new QStandardItem(QString("/home/user/file%1.exe").arg(i)),
                         new QStandardItem("Trojan.Test"), new QStandardItem("")});
    }
    list->setModel(rows);
    auto* list_menu = new QMenu(list);
    QMenu* choices = list_menu->addMenu("Choices");
    choices->addAction("Restore");
    choices->addAction("Delete");
    choices->addAction("Whitelist");
    list->SetMenu(list_menu);
    list->resizeColumnsToContents();
    list->setColumnWidth(3, 110);
    Add<AdvancedShellTree>("tree", this, QRect(kFirstX + 410, 900, 240, 200));
    auto* scroll = Add<AdvancedScrollView>("scroll", this, QRect(kFirstX + 660, 900, 180, 200));
    for (int i = 0; i < 8; ++i) {
        auto* b = new BasicButton(scroll->Content());
        b->setGeometry(0, i * 44, 160, 36);
        b->setText(QString("Task %1").arg(i + 1));
    }
    scroll->ResetScroll();
}

void Gallery::OpenChooser(int row) {
    auto* list = static_cast<AdvancedListCtrl*>(Control("list"));
    QWidget* viewport = list->viewport();
    const QPoint point = list->visualRect(list->model()->index(row, 1)).center();
    QMouseEvent press(QEvent::MouseButtonPress, point, viewport->mapToGlobal(point),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, point, viewport->mapToGlobal(point),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &press);
    QCoreApplication::sendEvent(viewport, &release);
}

QImage Gallery::Render(qreal device_pixel_ratio) {
    QImage image(size() * device_pixel_ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(device_pixel_ratio);
    image.fill(Qt::white);
    render(&image);
    return image;
}

}  // namespace Velnor::Gui
