// The pure drawing helpers and the property objects: rounded outlines, image fitting,
// tinting, path trimming, the fill-to-gradient rule, outlines, change notifications, the
// theme table and the clock text.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QPainter>

#include <cmath>

#include "ui/testing/offscreen_app.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/properties.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widget.h"

namespace {

using namespace Kestrin::UI;

TEST(DrawingHelpersTest, RoundedRectangleMovesOnlyRightAndBottomByHalfTheInset) {
    const QRect box(0, 0, 100, 40);
    EXPECT_EQ(AddRoundedRectangle(box, 0, 0, 0, 0, 0).boundingRect(), QRectF(0, 0, 100, 40));
    EXPECT_EQ(AddRoundedRectangle(box, 0, 0, 0, 0, 3).boundingRect(), QRectF(0, 0, 99, 39));
    // A plain rectangle: four corners exactly.
    const QPainterPath plain = AddRoundedRectangle(box, 0, -1, 0, 0, 0);
    EXPECT_TRUE(plain.contains(QPointF(0.5, 0.5)));
    EXPECT_TRUE(plain.contains(QPointF(99.5, 39.5)));

    // Rounded corners cut the corner pixels but keep the edges straight between them.
    const QPainterPath round = AddRoundedRectangle(box, 10, 10, 10, 10, 0);
    EXPECT_EQ(round.boundingRect(), QRectF(0, 0, 100, 40));
    EXPECT_FALSE(round.contains(QPointF(1, 1)));
    EXPECT_FALSE(round.contains(QPointF(99, 39)));
    EXPECT_TRUE(round.contains(QPointF(50, 0.5)));
    EXPECT_TRUE(round.contains(QPointF(0.5, 20)));
    // Only the top-left corner rounded.
    const QPainterPath one = AddRoundedRectangle(box, 10, 0, 0, 0, 0);
    EXPECT_FALSE(one.contains(QPointF(1, 1)));
    EXPECT_TRUE(one.contains(QPointF(99, 1)));
    EXPECT_TRUE(one.contains(QPointF(99, 39)));
    EXPECT_TRUE(one.contains(QPointF(1, 39)));
}

TEST(DrawingHelpersTest, FitImageSizeKeepsTheAspectRatioCentred) {
    struct Case {
        QSizeF image;
        QRectF box;
        double factor;
        QRectF expected;
    } cases[] = {
        {{16, 16}, {0, 0, 64, 32}, 1.0, {16, 0, 32, 32}},      // square: the smaller side
        {{0, 0}, {0, 0, 64, 32}, 1.0, {16, 0, 32, 32}},        // no image: a square too
        {{64, 32}, {0, 0, 40, 40}, 1.0, {0, 10, 40, 20}},      // wide
        {{32, 64}, {10, 0, 40, 40}, 0.5, {25, 10, 10, 20}},    // tall, at half size
        {{16, 16}, {0, 0, 19, 19}, 0.8, {1.9, 1.9, 15.2, 15.2}},  // the tray's 23-pixel row
    };
    for (const Case& c : cases) {
        const QRectF fitted = FitImageSize(c.image, c.box, c.factor);
        EXPECT_NEAR(fitted.x(), c.expected.x(), 1e-6) << c.image.width() << "x" << c.image.height();
        EXPECT_NEAR(fitted.y(), c.expected.y(), 1e-6);
        EXPECT_NEAR(fitted.width(), c.expected.width(), 1e-6);
        EXPECT_NEAR(fitted.height(), c.expected.height(), 1e-6);
    }
}

TEST(DrawingHelpersTest, ColorizeMultipliesEveryChannel) {
    QImage image(2, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(255, 255, 255, 255));
    image.setPixel(1, 0, qRgba(255, 128, 0, 128));
    const QImage tinted = ColorizeImage(image, 0x80FF8040);
    EXPECT_EQ(tinted.pixel(0, 0), qRgba(255, 128, 64, 128));
    EXPECT_EQ(tinted.pixel(1, 0), qRgba(255, 64, 0, 64));
}

TEST(DrawingHelpersTest, PathTrimmingKeepsTheLastNameAndCutsTheMiddle) {
    ui_testing::OffscreenApp();
    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    const QString path = "/home/user/Documents/reports/2026/quarterly/summary-final.pdf";
    const QFontMetricsF metrics(font);
    const qreal width = metrics.horizontalAdvance("/home/user/summary-final.pdf");
    const QString trimmed = ElidePath(path, font, width);
    EXPECT_TRUE(trimmed.startsWith("/home/")) << trimmed.toStdString();
    EXPECT_TRUE(trimmed.endsWith(QString::fromUtf8("\u2026/summary-final.pdf"))) << trimmed.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(trimmed), width);
    EXPECT_EQ(ElidePath("/short", font, 500), "/short");
}

// The colour of a w x 1 strip filled with the brush, at x.
QColor FillAt(const Fill& fill, int x, int width = 100) {
    QImage image(width, 1, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(QRectF(0, 0, width, 1), fill.CreateBrush(QRectF(0, 0, width, 1)));
    painter.end();
    return image.pixelColor(x, 0);
}

void ExpectNear(QColor actual, QColor expected, int tolerance = 3) {
    EXPECT_NEAR(actual.red(), expected.red(), tolerance) << actual.name(QColor::HexArgb).toStdString();
    EXPECT_NEAR(actual.green(), expected.green(), tolerance) << actual.name(QColor::HexArgb).toStdString();
    EXPECT_NEAR(actual.blue(), expected.blue(), tolerance) << actual.name(QColor::HexArgb).toStdString();
    EXPECT_NEAR(actual.alpha(), expected.alpha(), tolerance);
}

TEST(DrawingHelpersTest, FillBecomesASolidBrushOrAGradientBetweenItsPositions) {
    const QColor red(255, 0, 0), blue(0, 0, 255);
    Fill fill;
    fill.vertical = 0;
    fill.SetStartColor(0xFFFF0000).SetStopColor(0xFFFF0000);
    fill.start_position = 0.3f;
    fill.stop_position = 0.2f;
    EXPECT_EQ(fill.CreateBrush({0, 0, 10, 10}).style(), Qt::SolidPattern);

    fill.SetStopColor(0xFF0000FF);
    fill.start_position = 0.0f;
    fill.stop_position = 1.0f;
    EXPECT_EQ(fill.CreateBrush({0, 0, 10, 10}).style(), Qt::LinearGradientPattern);
    ExpectNear(FillAt(fill, 0), red, 6);
    ExpectNear(FillAt(fill, 99), blue, 6);
    ExpectNear(FillAt(fill, 50), QColor(127, 0, 127), 6);

    // Constant outside 0.25..0.75.
    fill.start_position = 0.25f;
    fill.stop_position = 0.75f;
    ExpectNear(FillAt(fill, 5), red);
    ExpectNear(FillAt(fill, 20), red);
    ExpectNear(FillAt(fill, 80), blue);
    ExpectNear(FillAt(fill, 97), blue);
    ExpectNear(FillAt(fill, 50), QColor(127, 0, 127), 6);

    // Both positions on one side: the colour of the nearer one everywhere.
    fill.start_position = -0.5f;
    fill.stop_position = -0.1f;
    EXPECT_EQ(fill.CreateBrush({0, 0, 10, 10}).style(), Qt::SolidPattern);
    ExpectNear(FillAt(fill, 10), blue);
    fill.start_position = 1.5f;
    fill.stop_position = 1.2f;
    ExpectNear(FillAt(fill, 10), blue);  // the stop colour sits at the lower position
    fill.start_position = 1.2f;
    fill.stop_position = 1.5f;
    ExpectNear(FillAt(fill, 10), red);

    // A fill with both colours transparent shows nothing.
    EXPECT_FALSE(Fill().IsVisible());
}

TEST(DrawingHelpersTest, OutlineSidesInTheirOrder) {
    Outline outline;
    outline.SetSides(false, false, false, true);
    const QPainterPath left = outline.BuildPath(QRectF(10, 20, 30, 40));
    ASSERT_EQ(left.elementCount(), 2);
    EXPECT_EQ(QPointF(left.elementAt(0)), QPointF(10, 60));
    EXPECT_EQ(QPointF(left.elementAt(1)), QPointF(10, 20));
    outline.SetSides(true, true, true, true);
    EXPECT_EQ(outline.BuildPath(QRectF(10, 20, 30, 40)).boundingRect(), QRectF(10, 20, 30, 40));
}

// Counts the owner's invalidations.
class CountingWidget : public Widget {
  public:
    CountingWidget() : Widget(1) {}
    QWidget* GetWnd() override { return nullptr; }
    void Draw(int, QPainter&, int, int) override {}
    void Invalidate() override { ++invalidations; }
    int invalidations = 0;
};

TEST(PropertiesTest, ChangesInvalidateTheOwnerOnceAndEqualValuesNever) {
    CountingWidget owner;
    Font font(&owner);
    const float size = font.Size();
    EXPECT_FALSE(font.SetSize(size));
    EXPECT_EQ(owner.invalidations, 0);
    EXPECT_TRUE(font.SetSize(size + 1));
    EXPECT_EQ(owner.invalidations, 1);

    Border border;
    border.SetOwner(&owner);
    border.SetColor(0xFF000000).SetWidth(2);
    EXPECT_EQ(owner.invalidations, 3);
    border.radius.SetUniformValue(0);  // already uniform at 0
    EXPECT_EQ(owner.invalidations, 3);
    border.radius.SetUniformValue(4);
    EXPECT_EQ(owner.invalidations, 4);

    std::vector<std::string> names;
    Outline outline(&owner);
    outline.AddListener(&names, [](void* context, Kestrin::NotifyPropertyChanged*, const std::string& name) {
        static_cast<std::vector<std::string>*>(context)->push_back(name);
    });
    outline.SetSides(true, false, true, true);
    EXPECT_EQ(names, (std::vector<std::string>{"Top", "Bottom", "Left"}));
    EXPECT_EQ(owner.invalidations, 7);
}

TEST(PropertiesTest, AnUnknownFamilyFallsBackToSansSerifAtTheSameSize) {
    ui_testing::OffscreenApp();
    Font font;
    font.family = "No Such Family Anywhere";
    font.SetSize(17);
    font.style = Font::kBold;
    const QFont resolved = font.CreateFont();
    EXPECT_EQ(QFontInfo(resolved).family(), QFontInfo(QFont("sans-serif")).family());
    EXPECT_EQ(QFontInfo(resolved).pixelSize(), 17);
    EXPECT_TRUE(QFontInfo(resolved).bold());
}

TEST(PropertiesTest, CopiesKeepTheirOwnRegistration) {
    CountingWidget owner;
    Fill source(&owner);
    {
        Fill copy = source;
        copy.SetStartColor(0xFF112233);
        EXPECT_EQ(owner.invalidations, 1);  // the copy carries the owner
    }
    // The source's registration survived the copy's destruction.
    source.SetStartColor(0xFF445566);
    EXPECT_EQ(owner.invalidations, 2);

    Fill loose;
    Fill loose_copy = loose;
    loose_copy.SetStopColor(0xFF000001);
    EXPECT_EQ(owner.invalidations, 2);
}

TEST(ThemeTest, TheProductPaletteByRoleAndContext) {
    const ContextualStyleTheme theme = ContextualStyleTheme::Instance();
    EXPECT_EQ(theme[0], 0xFF008CBEu);
    EXPECT_EQ(theme[24], 0xFF424242u);
    EXPECT_EQ(theme[15 + 4], 0xFFC62828u);
    EXPECT_EQ(theme.Color(1, 2), theme.Color(2, 2));
    // A theme taken earlier reads the same table after another Instance call.
    const ContextualStyleTheme later = ContextualStyleTheme::Instance();
    for (int i = 0; i < 25; ++i) EXPECT_EQ(theme[i], later[i]);
    EXPECT_EQ(ContextualStyleTheme()[7], 0xFF000000u);
    EXPECT_EQ(KestrinContextualStyleThemeBuilder().Role3(5), 0u);
    EXPECT_EQ(ContextualStyleThemeBuilder().Role2(9), 0xFF757575u);
}

TEST(ProgressClockTest, ElapsedTextAsATimeOfDay) {
    ui_testing::OffscreenApp();
    AdvancedProgressControl ring;
    struct Case {
        int64_t seconds;
        const char* text;
    } cases[] = {{0, "00:00:00"}, {59, "00:00:59"}, {3725, "01:02:05"}, {90000, "01:00:00"}};
    for (const Case& c : cases) EXPECT_EQ(ring.FormatElapsed(c.seconds), c.text) << c.seconds;
    ring.elapsed_text = "00:00:07";
    EXPECT_EQ(ring.FormatElapsed(-5), "00:00:07");

    int64_t now = 1'000'000;
    ring.now = [&now] { return now; };
    ring.StartClock(now - 3725);
    ring.Tick();
    EXPECT_EQ(ring.elapsed_text, "01:02:05");
    ring.paused_seconds = 5;
    ring.Tick();
    EXPECT_EQ(ring.elapsed_text, "01:02:00");
    ring.StopClock();
    EXPECT_FALSE(ring.ClockRunning());
    now += 100;
    ring.Tick();
    EXPECT_EQ(ring.elapsed_text, "01:02:00");
}

}  // namespace
