// Input handling of the controls: the switch's mouse and keyboard toggling, the buttons'
// state frames, text and drop-down menu, the scroll view's steps and ranges, the list's
// chooser, and where a dialog window opens.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "ui/testing/offscreen_app.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/dialog.h"
#include "ui/widgets/list_control.h"

namespace {

using namespace Kestrin::UI;

void Mouse(QWidget* target, QEvent::Type type, QPoint point) {
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
    QMouseEvent event(type, point, target->mapToGlobal(point), Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

void Key(QWidget* target, QEvent::Type type, int key, bool repeat = false) {
    QKeyEvent event(type, key, Qt::NoModifier, QString(), repeat);
    QCoreApplication::sendEvent(target, &event);
}

// Steps of a script against the switch.
enum Step { kPress, kMoveOut, kMoveIn, kRelease, kReleaseOutside, kDoubleClick, kSpaceDown,
            kSpaceRepeat, kSpaceUp, kOtherKey };

TEST(SwitchTest, MouseAndKeyboardToggleAsScripted) {
    ui_testing::OffscreenApp();
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int expected_check;
        int expected_clicks;
    } cases[] = {
        {"click", {kPress, kRelease}, 1, 1},
        {"drag out and release outside", {kPress, kMoveOut, kReleaseOutside}, 0, 0},
        {"drag out and back in", {kPress, kMoveOut, kMoveIn, kRelease}, 1, 1},
        {"double click toggles twice", {kPress, kRelease, kDoubleClick, kRelease}, 0, 2},
        {"space", {kSpaceDown, kSpaceRepeat, kSpaceUp}, 1, 1},
        {"space cancelled by another key", {kSpaceDown, kOtherKey, kSpaceUp}, 0, 0},
    };
    for (const Case& c : cases) {
        AdvancedSwitch toggle;
        toggle.resize(48, 24);
        int clicks = 0;
        int seen_in_handler = -1;
        QObject::connect(&toggle, &QAbstractButton::clicked, [&] {
            ++clicks;
            seen_in_handler = toggle.GetCheck();
        });
        for (Step step : c.steps) {
            switch (step) {
                case kPress: Mouse(&toggle, QEvent::MouseButtonPress, {10, 10}); break;
                case kMoveOut: Mouse(&toggle, QEvent::MouseMove, {100, 10}); break;
                case kMoveIn: Mouse(&toggle, QEvent::MouseMove, {12, 10}); break;
                case kRelease: Mouse(&toggle, QEvent::MouseButtonRelease, {10, 10}); break;
                case kReleaseOutside: Mouse(&toggle, QEvent::MouseButtonRelease, {100, 10}); break;
                case kDoubleClick: Mouse(&toggle, QEvent::MouseButtonDblClick, {10, 10}); break;
                case kSpaceDown: Key(&toggle, QEvent::KeyPress, Qt::Key_Space); break;
                case kSpaceRepeat:
                    Key(&toggle, QEvent::KeyRelease, Qt::Key_Space, true);
                    Key(&toggle, QEvent::KeyPress, Qt::Key_Space, true);
                    break;
                case kSpaceUp: Key(&toggle, QEvent::KeyRelease, Qt::Key_Space); break;
                case kOtherKey: Key(&toggle, QEvent::KeyPress, Qt::Key_A); break;
            }
        }
        EXPECT_EQ(toggle.GetCheck(), c.expected_check) << c.name;
        EXPECT_EQ(clicks, c.expected_clicks) << c.name;
        EXPECT_EQ(toggle.CurrentFrame(), c.expected_check ? AdvancedSwitch::kChecked
                                                          : AdvancedSwitch::kUnchecked)
            << c.name;
        // The click handler already reads the new state.
        if (clicks > 0) EXPECT_EQ(seen_in_handler, c.expected_check) << c.name;
    }
}

TEST(SwitchTest, SetCheckTakesOnlyOneAsChecked) {
    ui_testing::OffscreenApp();
    AdvancedSwitch toggle;
    EXPECT_EQ(toggle.CurrentFrame(), AdvancedSwitch::kUnchecked);
    toggle.SetCheck(1);
    EXPECT_EQ(toggle.GetCheck(), 1);
    EXPECT_EQ(toggle.CurrentFrame(), AdvancedSwitch::kChecked);
    toggle.SetCheck(2);
    EXPECT_EQ(toggle.GetCheck(), 0);
    toggle.setEnabled(false);
    EXPECT_TRUE(toggle.Disabled());
}

TEST(AdvancedButtonTest, FramesFollowHoverAndPress) {
    ui_testing::OffscreenApp();
    AdvancedButton button;
    std::vector<std::pair<int, int>> changes;
    QObject::connect(&button, &AdvancedButton::FrameChanged,
                     [&](int previous, int current) { changes.emplace_back(previous, current); });
    button.SetState(AdvancedButton::kHover, true);
    EXPECT_EQ(button.CurrentFrame(), 1);
    button.SetState(AdvancedButton::kPressed, true);
    EXPECT_EQ(button.CurrentFrame(), 2);
    button.SetState(AdvancedButton::kHover, false);  // pressed, pointer gone: still pressed
    EXPECT_EQ(button.CurrentFrame(), 2);
    button.SetState(AdvancedButton::kPressed, false);
    EXPECT_EQ(button.CurrentFrame(), 0);
    button.SetState(AdvancedButton::kPressed, false);
    EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 0}}));
}

TEST(AdvancedButtonTest, DescriptionReplacesTheSecondLineOrTheWholeText) {
    ui_testing::OffscreenApp();
    AdvancedButton button;
    button.setText("Title\nOld");
    button.SetDescription("");
    EXPECT_EQ(button.text(), "Title\nOld");
    button.SetDescription("New");
    EXPECT_EQ(button.text(), "Title\nNew");
    button.setText("One line");
    button.SetDescription("Other");
    EXPECT_EQ(button.text(), "Other");
    EXPECT_EQ(button.ProgressText(25.0), "%25.00");
    EXPECT_EQ(button.ProgressText(100.0), "%100.00");
}

TEST(AdvancedButtonTest, AMenuReplacesTheClick) {
    ui_testing::OffscreenApp();
    QWidget parent;
    auto* button = new AdvancedButton(&parent);
    button->setGeometry(10, 10, 120, 30);
    parent.show();
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
    Mouse(button, QEvent::MouseButtonPress, {5, 5});
    Mouse(button, QEvent::MouseButtonRelease, {5, 5});
    EXPECT_EQ(clicks, 1);

    QMenu menu;
    menu.addAction("Shut down");
    button->SetMenu(&menu);
    Mouse(button, QEvent::MouseButtonPress, {5, 5});
    Mouse(button, QEvent::MouseButtonRelease, {5, 5});
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(menu.isVisible());
    // Right-aligned below the button.
    EXPECT_EQ(menu.geometry().right() + 1, button->mapToGlobal(QPoint(button->width(), 0)).x());
    EXPECT_EQ(menu.geometry().top(), button->mapToGlobal(QPoint(0, button->height())).y());
    menu.hide();
}

TEST(ScrollViewTest, StepsRangesAndTheWheel) {
    ui_testing::OffscreenApp();
    AdvancedScrollView view;
    view.resize(200, 100);
    view.show();
    auto* tall = new QWidget(view.Content());
    tall->setGeometry(0, 0, 100, 400);  // 300 pixels more than the panel
    view.UpdateScrollBars();
    EXPECT_EQ(view.VerticalRange(), 75);
    EXPECT_EQ(view.HorizontalRange(), 0);
    QScrollBar* bar = view.verticalScrollBar();

    // One step per wheel message, whatever its size.
    QWheelEvent down(QPointF(10, 10), view.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -360),
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view.viewport(), &down);
    EXPECT_EQ(bar->value(), 4);
    EXPECT_EQ(view.VerticalPosition(), 1);

    // A page down goes to the end.
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_GE(view.VerticalPosition(), 75);

    // A resize scrolls back and measures again.
    view.resize(200, 300);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(view.VerticalRange(), 25);

    // Content that fits: no range, the wheel does nothing.
    tall->setGeometry(0, 0, 100, 50);
    view.ResetScroll();
    EXPECT_EQ(view.VerticalRange(), 0);
    QCoreApplication::sendEvent(view.viewport(), &down);
    EXPECT_EQ(bar->value(), 0);
}

TEST(ListControlTest, ClicksOutsideRowsAreSwallowedAndTheChooserSendsCommands) {
    ui_testing::OffscreenApp();
    AdvancedListCtrl list;
    list.resize(600, 300);
    QStandardItemModel rows(3, 4);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) rows.setItem(r, c, new QStandardItem(QString("%1.%2").arg(r).arg(c)));
    list.setModel(&rows);
    for (int c = 0; c < 4; ++c) list.setColumnWidth(c, 80);
    QMenu menu;
    QMenu* choices = menu.addMenu("Choices");
    QAction* restore = choices->addAction("Restore");
    QAction* remove = choices->addAction("Delete");
    list.SetMenu(&menu);
    list.show();
    int restored = 0, removed = 0;
    QObject::connect(restore, &QAction::triggered, [&] { ++restored; });
    QObject::connect(remove, &QAction::triggered, [&] { ++removed; });

    auto click = [&](QPoint point) {
        Mouse(list.viewport(), QEvent::MouseButtonPress, point);
        Mouse(list.viewport(), QEvent::MouseButtonRelease, point);
    };
    click(list.visualRect(rows.index(1, 0)).center());
    EXPECT_EQ(list.ClickedRow(), 1);
    EXPECT_EQ(list.selectionModel()->selectedRows().value(0).row(), 1);
    auto* chooser = qobject_cast<QComboBox*>(list.Chooser());
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->count(), 2);
    EXPECT_EQ(chooser->currentIndex(), 0);
    EXPECT_EQ(chooser->geometry(), list.visualRect(rows.index(1, 3)));

    // Below the last row and right of the last column: nothing changes.
    click(QPoint(10, list.visualRect(rows.index(2, 0)).bottom() + 20));
    click(QPoint(list.visualRect(rows.index(0, 3)).right() + 20, 5));
    EXPECT_EQ(list.ClickedRow(), 1);
    EXPECT_EQ(list.selectionModel()->selectedRows().value(0).row(), 1);

    // The chooser follows the clicked row, starting at its first entry again.
    click(list.visualRect(rows.index(2, 1)).center());
    chooser = qobject_cast<QComboBox*>(list.Chooser());
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->geometry(), list.visualRect(rows.index(2, 3)));
    emit chooser->activated(1);
    EXPECT_EQ(removed, 1);
    emit chooser->activated(0);
    EXPECT_EQ(restored, 1);
}

TEST(ListControlTest, NoChooserWithoutAFourthColumnOrAMenu) {
    ui_testing::OffscreenApp();
    QStandardItemModel rows(2, 3);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) rows.setItem(r, c, new QStandardItem("x"));
    QMenu menu;
    menu.addMenu("Choices")->addAction("Restore");
    AdvancedListCtrl narrow;
    narrow.resize(400, 200);
    narrow.setModel(&rows);
    narrow.SetMenu(&menu);
    narrow.show();
    const QPoint point = narrow.visualRect(rows.index(0, 0)).center();
    Mouse(narrow.viewport(), QEvent::MouseButtonPress, point);
    EXPECT_EQ(narrow.ClickedRow(), 0);
    EXPECT_EQ(narrow.Chooser(), nullptr);

    QStandardItemModel wide(2, 4);
    AdvancedListCtrl without_menu;
    without_menu.resize(400, 200);
    without_menu.setModel(&wide);
    without_menu.show();
    Mouse(without_menu.viewport(), QEvent::MouseButtonPress,
          without_menu.visualRect(wide.index(1, 0)).center());
    EXPECT_EQ(without_menu.ClickedRow(), 1);
    EXPECT_EQ(without_menu.Chooser(), nullptr);
}

// A dialog that is a window of its own opens centred on its owner's window, or on the work
// area without one (no window system is left to put it in a corner); one its program placed
// stays where it was put.
TEST(DialogTest, AWindowOfItsOwnOpensCentredUnlessPlaced) {
    ui_testing::OffscreenApp();
    const auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 2; };
    QWidget owner;
    owner.setGeometry(40, 60, 800, 600);
    owner.show();
    AdvancedDialog owned(&owner);
    owned.resize(200, 100);
    owned.show();
    EXPECT_TRUE(near(owned.frameGeometry().center(), owner.frameGeometry().center()))
        << owned.x() << "," << owned.y();

    AdvancedDialog alone;
    alone.resize(300, 120);
    alone.show();
    EXPECT_TRUE(near(alone.frameGeometry().center(),
                     QGuiApplication::primaryScreen()->availableGeometry().center()))
        << alone.x() << "," << alone.y();

    // One whose layout gives its size (it has none before it is shown) is centred too.
    AdvancedDialog laid_out(&owner);
    auto* layout = new QVBoxLayout(&laid_out);
    auto* content = new QWidget(&laid_out);
    content->setFixedSize(420, 260);
    layout->addWidget(content);
    laid_out.show();
    EXPECT_GE(laid_out.width(), 420);
    EXPECT_TRUE(near(laid_out.frameGeometry().center(), owner.frameGeometry().center()))
        << laid_out.x() << "," << laid_out.y();

    AdvancedDialog placed(&owner);
    placed.resize(200, 100);
    placed.move(5, 7);
    placed.show();
    EXPECT_EQ(placed.pos(), QPoint(5, 7));
}

}  // namespace
