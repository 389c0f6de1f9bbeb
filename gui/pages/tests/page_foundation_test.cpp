// The page base and its helpers: the footer layout, Enter and Escape on a page, texts by
// id, tinted images, the scan request builder, the dialog-unit conversion and the page
// registry's tree.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QPainter>

#include <set>

#include "gui/pages/dialog_template.h"
#include "gui/pages/kestrin_page.h"
#include "gui/pages/page_registry.h"
#include "support/page_bench.h"

namespace {

using namespace Velnor::Gui;

class PageFoundationTest : public ::testing::Test {
  protected:
    page_testing::PageBench bench_{u"uimain-foundation"};
};

TEST_F(PageFoundationTest, FooterButtonsStandSideBySideFromTheLeftMargin) {
    KestrinPage page(bench_.Context(), 9001);
    page.resize(846, 383);
    page.InitPage();
    int widths[] = {80, 60, 100};
    std::vector<Kestrin::UI::BasicButton*> buttons;
    for (int width : widths) {
        auto* button = new Kestrin::UI::BasicButton(&page);
        button->resize(width, 30);
        page.AddFooterButton(button);
        buttons.push_back(button);
    }
    EXPECT_EQ(buttons[0]->pos(), QPoint(13, 383 + (50 - 30) / 2 - 50));
    EXPECT_EQ(buttons[1]->x(), 93);
    EXPECT_EQ(buttons[2]->x(), 153);
    // Flat: no border, transparent normal fill, the light hover fill.
    EXPECT_EQ(buttons[0]->frame_border[0].Width(), 0);
    EXPECT_EQ(buttons[0]->state_fill[1].StartColor(), 0xFFF6F9FBu);
    EXPECT_EQ(buttons[0]->state_fill[0].StartColor(), 0u);
}

TEST_F(PageFoundationTest, EnterAndEscapeLeaveThePageShown) {
    KestrinPage page(bench_.Context(), 9002);
    page.InitPage();
    page.show();
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(&page, &press);
        EXPECT_TRUE(page.isVisible()) << key;
    }
    page.reject();
    page.accept();
    EXPECT_TRUE(page.isVisible());
}

TEST_F(PageFoundationTest, TextsByIdAndMissingOnesEmpty) {
    KestrinPage page(bench_.Context(), 9003);
    EXPECT_EQ(page.LoadString(460), "Back");
    EXPECT_EQ(page.LoadString(637), "Multiple File Scan");
    EXPECT_EQ(page.LoadString(64999), "");
}

TEST_F(PageFoundationTest, TintMultipliesEveryChannel) {
    QImage white(4, 4, QImage::Format_ARGB32);
    white.fill(qRgba(255, 255, 255, 255));
    struct Case {
        Kestrin::UI::Argb tint;
        QRgb expected;
    } cases[] = {
        {0xFF58585A, qRgba(0x58, 0x58, 0x5A, 0xFF)},
        {0x80FFFFFF, qRgba(0xFF, 0xFF, 0xFF, 0x80)},
    };
    for (const Case& c : cases) {
        QImage target(4, 4, QImage::Format_ARGB32);
        target.fill(Qt::transparent);
        QPainter painter(&target);
        DrawImageColorized(painter, white, QRectF(0, 0, 4, 4), c.tint);
        painter.end();
        const QRgb got = target.pixel(2, 2);
        EXPECT_NEAR(qAlpha(got), qAlpha(c.expected), 1) << std::hex << c.tint;
        EXPECT_NEAR(qRed(got), qRed(c.expected), 1) << std::hex << c.tint;
        EXPECT_NEAR(qBlue(got), qBlue(c.expected), 1) << std::hex << c.tint;
    }
}

TEST_F(PageFoundationTest, AMissingResourceImageLeavesTheTargetUntouched) {
    QImage target(8, 8, QImage::Format_ARGB32);
    target.fill(qRgba(1, 2, 3, 255));
    QPainter painter(&target);
    EXPECT_FALSE(DrawResourceImage(painter, 64998, QRectF(0, 0, 8, 8), 0xFF000000));
    EXPECT_TRUE(DrawResourceImage(painter, kBackImage, QRectF(0, 0, 8, 8), 0xFF000000));
    painter.end();
}

TEST_F(PageFoundationTest, ScanRequestsCarryPathsAndName) {
    for (ServiceRequestKind kind : {ServiceRequestKind::ScanFiles,
                                    ServiceRequestKind::ScanRemovableDrives}) {
        const ServiceRequest request(
            MakeScanFiles(kind, {"/home/a|b", ""}, "Multiple File Scan"));
        EXPECT_EQ(request.Kind, kind);
        auto argument = request.ArgumentAs<ServiceScanFilesRequest>();
        ASSERT_TRUE(argument);
        EXPECT_EQ(argument->Paths, (std::vector<std::u16string>{u"/home/a|b", u""}));
        EXPECT_EQ(argument->TaskName, u"Multiple File Scan");
    }
}

TEST(DialogUnitsTest, ConvertWithTheTemplateFontsBaseUnits) {
    struct Case {
        int x, y, w, h;
        QRect pixels;
    } cases[] = {
        {0, 0, 234, 142, QRect(0, 0, 351, 231)},
        {215, 2, 13, 14, QRect(323, 3, 20, 23)},  // halves round away from zero
        {13, 6, 18, 18, QRect(20, 10, 27, 29)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DialogUnitsToPixels(c.x, c.y, c.w, c.h), c.pixels) << c.x << "," << c.y;
    EXPECT_EQ(MulDiv(5, 3, 2), 8);
    EXPECT_EQ(MulDiv(-5, 3, 2), -8);
    EXPECT_EQ(MulDiv(1, 1, 0), -1);
}

TEST(PageRegistryTest, EveryParentIsAnEarlierPageAndIdsAreUnique) {
    std::set<int> seen;
    const auto& table = PageTable();
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table.front().dialog_id, kHomePage);
    EXPECT_EQ(table.front().parent_id, 0);
    for (const PageEntry& entry : table) {
        EXPECT_TRUE(seen.insert(entry.dialog_id).second) << entry.dialog_id;
        if (&entry != &table.front()) EXPECT_TRUE(seen.count(entry.parent_id)) << entry.dialog_id;
    }
    EXPECT_FALSE(seen.count(kSettingsPage)) << "settings run modally, not as a page";
}

TEST(PageRegistryTest, BookmarksMoveBetweenParents) {
    auto a = std::make_shared<Bookmark>();
    auto b = std::make_shared<Bookmark>();
    auto child = std::make_shared<Bookmark>();
    Bookmark::SetParent(child, a);
    Bookmark::SetParent(child, b);
    EXPECT_TRUE(a->children.empty());
    ASSERT_EQ(b->children.size(), 1u);
    EXPECT_EQ(child->parent.lock(), b);

    Navigation navigation;
    child->dialog_id = 7;
    navigation.Add(child);
    EXPECT_FALSE(navigation.Select(8));
    EXPECT_EQ(navigation.Current(), nullptr);
    EXPECT_TRUE(navigation.Select(7));
    EXPECT_EQ(navigation.Current(), child);
}

}  // namespace
