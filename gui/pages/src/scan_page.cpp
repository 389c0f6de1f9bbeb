#include <QMenu>
#include <QShowEvent>

#include "scan_support.h"

namespace Velnor::Gui {

using namespace scan_detail;

namespace {

// The tiles in layout order: command id, scan type, image, template text, default
// description string.
struct TileSpec {
    int id, scan_type;
    uint32_t image;
    const char* caption;
    int description;
};
constexpr TileSpec kTiles[4] = {
    {288, 4, 536, "Smart Scan\nProcessing applications and memory scan.", 102},
    {285, 5, 537, "Complete Scan\nScan all your system and local disks.", 103},
    {286, 1, 538, "Custom Scan\nDisk, folder and file scan", 105},
    {287, 3, 539, "Removable disk scan\nActive removable disk scan", 104},
};

// Menu 325 "After Scan": command, power action, caption string.
struct PowerSpec {
    int command, action, caption;
    const char* text;
};
constexpr PowerSpec kPower[5] = {
    {32803, 1, 470, "Keep open your computer"}, {32804, 2, 471, "Shutdown"},
    {32805, 3, 472, "Restart"},                 {32806, 4, 473, "Sleep"},
    {32807, 5, 474, "Hibernate"},
};

int TileIndex(int scan_type) {
    for (int i = 0; i < 4; ++i)
        if (kTiles[i].scan_type == scan_type) return i;
    return -1;
}

}  // namespace

ScanPage::ScanPage(GuiContext& context, QWidget* parent)
    : KestrinPage(context, kScanPageId, parent),
      env_(ScanEnvironment::Of(context)),
      removable_(*this, [this] { return static_cast<QWidget*>(Tile(3)); }) {
    if (!env_.navigator) env_.navigator = this;
    for (int kind : {1, 2, 3, 22}) SubscribeEvent(kind);
}

void ScanPage::InitPage() {
    KestrinPage::InitPage();
    for (int i = 0; i < 4; ++i) {
        auto* tile = new Kestrin::UI::NavigationButton(this);
        tile->setObjectName(QString::number(kTiles[i].id));
        tile->setText(kTiles[i].caption);
        tile->LoadImage(kTiles[i].image);
        tile->setGeometry(10 + 208 * (i % 4), 15 + 132 * (i / 4), 203, 122);
        const int scan_type = kTiles[i].scan_type;
        connect(tile, &QAbstractButton::clicked, this,
                [this, scan_type] { ShowScanProgressPage(scan_type); });
        tiles_[i] = tile;
    }
    power_menu_ = new QMenu(this);
    QMenu* after_scan = power_menu_->addMenu("After Scan");
    for (const PowerSpec& spec : kPower) {
        QAction* action = after_scan->addAction(spec.text);
        action->setData(spec.command);
        const int chosen = spec.action;
        connect(action, &QAction::triggered, this, [this, chosen] { ChoosePowerAction(chosen); });
    }
    power_button_ = new Kestrin::UI::BasicButton(this);
    power_button_->setObjectName("289");
    power_button_->setText(env_.text(470));
    power_button_->LoadImage(140);
    power_button_->image_scale = 0.4f;
    power_button_->SetMenu(after_scan);
    power_button_->resize(DluX(173), DluY(15));
    AddFooterButton(power_button_);
}

Kestrin::UI::NavigationButton* ScanPage::Tile(int scan_type) const {
    const int index = TileIndex(scan_type);
    return index < 0 ? nullptr : tiles_[index];
}

void ScanPage::ChoosePowerAction(int action) {
    env_.power.Choose(action);
    for (const PowerSpec& spec : kPower)
        if (spec.action == action) power_button_->setText(env_.text(spec.caption));
    power_button_->Invalidate();
}

void ScanPage::showEvent(QShowEvent* event) {
    KestrinPage::showEvent(event);
    if (!power_button_) return;
    for (int i = 0; i < 4; ++i) {
        auto* tile = tiles_[i];
        if (tile->progress_done != tile->progress_total) continue;
        tile->SetDescription(env_.text(kTiles[i].description));
        tile->progress_total = tile->progress_done = 0;
        tile->Invalidate();
        if (kTiles[i].scan_type == 3) env_.removable_scan_requested = false;
    }
    removable_.Refresh();
}

void ScanPage::OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) {
    auto set_range = [](Kestrin::UI::AdvancedButton* tile, int range) {
        tile->progress_total = std::max(range, 0);
        tile->progress_done = std::min(tile->progress_done, tile->progress_total);
    };
    if (kind == 22) {
        removable_.HardwareChanged(argument);
        return;
    }
    if (kind == 1) {
        auto* begin = dynamic_cast<ServiceTaskBeginEventArgument*>(argument);
        if (!begin || begin->Type == 2 || !Tile(begin->Type)) return;
        set_range(Tile(begin->Type), begin->MaxProgress);
        if (begin->Type == 3) env_.removable_scan_requested = true;
        Tile(begin->Type)->Invalidate();
    } else if (kind == 3) {
        auto* file = dynamic_cast<ServiceFileBeginEventArgument*>(argument);
        if (!file || file->Type == 2 || !Tile(file->Type)) return;
        auto* tile = Tile(file->Type);
        set_range(tile, file->MaxProgress);
        const int64_t position = std::max<int64_t>(file->Progress, 0);
        tile->progress_done = static_cast<int>(std::min<int64_t>(position, tile->progress_total));
        if (file->Type == 3) env_.removable_scan_requested = true;
        tile->Invalidate();
    } else if (kind == 2) {
        auto* end = dynamic_cast<ServiceScanTaskEndArgument*>(argument);
        if (!end || end->Type == 2) return;
        TaskEnded(end->TaskId, end->Type);
    }
}

void ScanPage::TaskEnded(int64_t task_id, int32_t scan_type) {
    if (auto* tile = Tile(scan_type)) {
        tile->SetDescription(env_.text(107));
        if (scan_type == 3) env_.removable_scan_requested = false;
        if (scan_type == 4 || scan_type == 5) tile->progress_done = 0;
        tile->Invalidate();
    }
    // Only a scan this window started, once; the choice is then back to none.
    const int action = env_.power.TaskEnded(task_id, scan_type);
    if (action == 0) return;
    power_button_->setText(env_.text(470));
    power_button_->Invalidate();
    env_.power_action(action);
}

void ScanPage::Draw(int frame, QPainter& painter, int width, int height) {
    KestrinPage::Draw(frame, painter, width, height);
}

}  // namespace Velnor::Gui
