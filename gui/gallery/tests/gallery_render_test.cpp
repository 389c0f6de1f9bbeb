// The gallery drawn offscreen at scale 1 and 1.5, compared with the looks the layouts fix:
// sampled colours at places inside each control (state fills, borders, bars, rings, knobs,
// circles) and the extents of fills (progress, bars, knob), all in layout pixels scaled to
// device pixels. The expected values come from the controls' drawing rules, not from
// earlier pictures.
#include <gtest/gtest.h>

#include <QFontDatabase>

#include <cmath>

#include "gui/gallery.h"
#include "ui/qt/resource_handle.h"
#include "ui/testing/offscreen_app.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/controls.h"

namespace {

using Velnor::Gui::Gallery;

// a over b.
QRgb Over(QRgb a, QRgb b) {
    const double alpha = qAlpha(a) / 255.0;
    auto mix = [alpha](int x, int y) { return int(std::lround(x * alpha + y * (1 - alpha))); };
    return qRgb(mix(qRed(a), qRed(b)), mix(qGreen(a), qGreen(b)), mix(qBlue(a), qBlue(b)));
}

// The accent gradient of the drop-down part at height y of 40.
QRgb AccentAt(double y) {
    const double f = y / 40.0;
    return qRgb(int(0x77 + (0x5A - 0x77) * f), int(0xD2 + (0x93 - 0xD2) * f), 0);
}

class GalleryRenderTest : public ::testing::TestWithParam<double> {
  protected:
    static void SetUpTestSuite() {
        ui_testing::OffscreenApp();
        // A fixed face, so text takes the same room on every machine.
        QApplication::setFont(QFont("DejaVu Sans"));
        resources_ = Kestrin::UI::ResourceHandle::Load(QString(VELNOR_BIN_DIR) +
                                                       "/libVelnor.Gui.Resource.so");
    }

    void SetUp() override {
        ASSERT_TRUE(resources_->IsLoaded());
        gallery_ = std::make_unique<Gallery>();
        gallery_->show();
        QCoreApplication::processEvents();
        image_ = gallery_->Render(GetParam());
    }

    // The device pixel under layout point p of the control.
    QRgb At(const QString& name, QPoint p) const {
        QWidget* control = gallery_->Control(name);
        EXPECT_NE(control, nullptr) << name.toStdString();
        if (!control) return 0;
        const QPoint g = control->mapTo(gallery_.get(), p);
        const double s = GetParam();
        return image_.pixel(int((g.x() + 0.5) * s), int((g.y() + 0.5) * s));
    }

    // First and one-past-last device column (row) of colour along a row (column) of the
    // control, searched within the control.
    std::pair<int, int> Extent(const QString& name, int line, QRgb colour, bool horizontal) const {
        QWidget* control = gallery_->Control(name);
        const double s = GetParam();
        const QPoint origin = control->mapTo(gallery_.get(), QPoint(0, 0));
        const int fixed = int((horizontal ? origin.y() + line + 0.5 : origin.x() + line + 0.5) * s);
        const int from = int((horizontal ? origin.x() : origin.y()) * s);
        const int to = int((horizontal ? origin.x() + control->width() : origin.y() + control->height()) * s);
        int first = -1, last = -1;
        for (int i = from; i < to; ++i) {
            const QRgb p = horizontal ? image_.pixel(i, fixed) : image_.pixel(fixed, i);
            if (Close(p, colour, 6)) {
                if (first < 0) first = i;
                last = i;
            }
        }
        return {first - from, last + 1 - from};
    }

    static bool Close(QRgb a, QRgb b, int tolerance) {
        return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
               std::abs(qBlue(a) - qBlue(b)) <= tolerance;
    }

    static inline std::shared_ptr<Kestrin::UI::ResourceHandle> resources_;
    std::unique_ptr<Gallery> gallery_;
    QImage image_;
};

TEST_P(GalleryRenderTest, EveryControlShowsItsStateColours) {
    constexpr QRgb kWhite = 0xFFFFFFFF;
    struct Sample {
        const char* control;
        QPoint at;
        QRgb expected;
        int tolerance = 4;
    } samples[] = {
        // AdvancedButton: no fill and no border in the normal state; hover and pressed
        // filled 0xFFECEFF1 inside a 0xFFCFD8DC border.
        {"advanced.normal", {3, 3}, kWhite},
        {"advanced.normal", {0, 20}, kWhite},
        {"advanced.hover", {3, 3}, 0xFFECEFF1},
        {"advanced.hover", {0, 20}, 0xFFCFD8DC},
        {"advanced.hover", {179, 20}, 0xFFCFD8DC},
        {"advanced.hover", {90, 39}, 0xFFCFD8DC},
        {"advanced.pressed", {3, 3}, 0xFFECEFF1},
        {"advanced.disabled", {3, 3}, kWhite},
        // Progress 50 of 200 without an image: the first quarter of the width.
        {"advanced.progress", {10, 38}, 0xFF91C7D6},
        {"advanced.progress", {60, 38}, kWhite},
        // Drop-down part with accent 1: green gradient, white arrow at 0xB3, separator.
        {"advanced.menu", {178, 1}, AccentAt(1.5), 8},
        {"advanced.menu", {178, 38}, AccentAt(38.5), 8},
        {"advanced.menu", {160, 16}, Over(0xB3FFFFFF, AccentAt(16.5)), 10},
        {"advanced.menu", {140, 20}, 0xFFCCCCCC, 8},
        // Without an accent the arrow takes the state's image colour.
        {"advanced.menu.plain", {160, 16}, Over(0xDE000000, 0xFFECEFF1), 10},
        // BasicButton: bordered when normal, solid fills when active, grey when disabled.
        {"basic.normal", {0, 18}, 0xFF404041},
        {"basic.normal", {5, 3}, kWhite},
        {"basic.hover", {5, 3}, 0xFF008CBE},
        {"basic.hover", {0, 18}, 0xFF008CBE},
        {"basic.pressed", {5, 3}, 0xFF0077A3},
        {"basic.disabled", {0, 18}, 0xFFBBBBBB},
        // DashboardButton: tile colour, bottom bar, caption band when active.
        {"dashboard.normal", {2, 2}, 0xFFF4F2EC},
        {"dashboard.normal", {2, 100}, 0xFFF4F2EC},
        {"dashboard.normal", {65, 108}, 0xFF00709A},
        {"dashboard.hover", {2, 66}, 0xFF0080BC},
        {"dashboard.hover", {2, 65}, 0xFFF4F2EC},
        {"dashboard.pressed", {2, 106}, 0xFF0080BC},
        {"dashboard.pressed", {2, 107}, 0xFF00709A},
        // LinkButton with every field 0: white icon circle; highlight when active.
        {"link.normal", {133, 4}, kWhite, 30},
        {"link.hover", {133, 4}, 0xFF0077A3, 30},
        {"link.normal", {2, 2}, 0xFF263238},
        // ToolbarButton: white circle, half-transparent white when disabled.
        {"toolbar.normal", {17, 7}, kWhite, 30},
        {"toolbar.disabled", {17, 7}, Over(0x80FFFFFF, 0xFF37474F), 30},
        // ManagedButton: light border when normal, fills when active.
        {"managed.normal", {0, 28}, 0xFFDDDDDD},
        {"managed.hover", {3, 3}, 0xFF008CBE},
        {"managed.pressed", {3, 3}, 0xFF0077A3},
        {"managed.disabled", {0, 28}, 0xFFDDDDDD},
        // NavigationButton: a circle of 60 whose top is 5 below the edge, by state.
        {"navigation.normal", {54, 5}, 0xFF008CBE, 30},
        {"navigation.normal", {54, 3}, kWhite},
        {"navigation.normal", {54, 9}, kWhite},
        {"navigation.hover", {54, 5}, 0xFF404041, 30},
        {"navigation.pressed", {55, 6}, 0xFF404041, 30},
        {"navigation.disabled", {54, 5}, 0xFFCCCCCC, 30},
        // Tray buttons: the activity button's own background; the menu button's white
        // circle, moved by one pixel when pressed.
        {"activity.normal", {128, 2}, 0xFF6BBC35},
        {"menu.normal", {14, 3}, kWhite, 40},
        {"menu.pressed", {15, 4}, kWhite, 40},
        {"menu.pressed", {15, 2}, 0xFF90A4AE, 8},
        // Switch: filled track with a light knob at the right; black outline and knob at
        // the left.
        {"switch.checked", {8, 12}, 0xFF005475},
        {"switch.checked", {34, 11}, 0xFFECEAE5},
        {"switch.checked", {0, 12}, kWhite},
        {"switch.unchecked", {11, 11}, 0xFF000000},
        {"switch.unchecked", {35, 11}, kWhite},
        {"switch.unchecked", {24, 1}, 0xFF000000, 30},
        {"switch.unchecked", {24, 22}, 0xFF000000, 30},
        // Image fitted and tinted: the shield, centred across.
        {"image.tinted", {32, 30}, 0xFF0080BC, 8},
        {"image.tinted", {3, 32}, kWhite},
        {"image.tinted", {61, 32}, kWhite},
        // A square image in a 64 x 32 control: 32 x 32 at x = 16 (the ring of the "i").
        {"image.fitted", {19, 16}, 0xFF424242, 40},
        {"image.fitted", {44, 16}, 0xFF424242, 40},
        {"image.fitted", {14, 16}, kWhite},
        {"image.fitted", {49, 16}, kWhite},
        {"text.centred", {2, 2}, 0xFFECEFF1},
        // Rings: green from 12 o'clock clockwise; red once something was found; the second
        // ring green over it.
        {"ring.idle", {92, 13}, kWhite},
        {"ring.running", {92, 13}, 0xFF7FC349},
        {"ring.running", {87, 13}, kWhite},
        {"ring.running", {166, 90}, 0xFF7FC349},
        {"ring.running", {90, 166}, kWhite},
        {"ring.running", {90, 30}, kWhite},
        {"ring.found", {92, 13}, 0xFF7FC349},
        {"ring.found", {90, 166}, 0xFFED1C24},
        {"ring.found", {14, 100}, 0xFFED1C24},
        {"ring.found", {14, 80}, kWhite},
    };
    for (const Sample& s : samples) {
        const QRgb actual = At(s.control, s.at);
        EXPECT_TRUE(Close(actual, s.expected, s.tolerance))
            << s.control << " at (" << s.at.x() << ", " << s.at.y() << ") scale " << GetParam()
            << ": " << QColor(actual).name().toStdString() << " instead of "
            << QColor(s.expected).name().toStdString();
    }
}

TEST_P(GalleryRenderTest, FillsHaveTheirLayoutExtents) {
    const double s = GetParam();
    struct Case {
        const char* control;
        int line;
        QRgb colour;
        bool horizontal;
        double first, end;  // layout pixels from the control's edge
    } cases[] = {
        {"basic.hover", 18, 0xFF008CBE, true, 0, 170},             // the whole face
        {"advanced.progress", 38, 0xFF91C7D6, true, 0, 45},        // 50 of 200 of 180
        {"dashboard.normal", 2, 0xFF00709A, false, 107, 110},      // a bar of 3
        {"dashboard.hover", 2, 0xFF0080BC, false, 66, 107},        // band = 0.4 h less the bar
        {"switch.checked", 11, 0xFFECEAE5, true, 26, 43},          // knob of 17 at w - 22
    };
    for (const Case& c : cases) {
        const auto [first, end] = Extent(c.control, c.line, c.colour, c.horizontal);
        EXPECT_NEAR(first, c.first * s, 1.5) << c.control << " scale " << s;
        EXPECT_NEAR(end, c.end * s, 1.5) << c.control << " scale " << s;
    }
}

TEST_P(GalleryRenderTest, EveryControlIsInTheGalleryWithItsStates) {
    for (const char* kind : {"advanced", "basic", "toolbar", "managed", "navigation"}) {
        for (const char* state : {"normal", "hover", "pressed", "disabled"}) {
            auto* button = qobject_cast<Kestrin::UI::AdvancedButton*>(
                gallery_->Control(QString("%1.%2").arg(kind, state)));
            ASSERT_NE(button, nullptr) << kind << "." << state;
            const int expected_frame = QString(state) == "hover" ? 1 : QString(state) == "pressed" ? 2 : 0;
            EXPECT_EQ(button->CurrentFrame(), expected_frame) << kind << "." << state;
            EXPECT_EQ(button->isEnabled(), QString(state) != "disabled");
            EXPECT_TRUE(button->Image().IsLoaded()) << kind;
        }
    }
    for (const char* name : {"dashboard.pressed", "link.pressed", "activity.pressed", "menu.pressed",
                             "switch.checked", "switch.unchecked", "image.tinted", "image.fitted",
                             "text.path", "text.centred", "ring.idle", "ring.running", "ring.found",
                             "list", "tree", "scroll"}) {
        EXPECT_NE(gallery_->Control(name), nullptr) << name;
    }
    EXPECT_EQ(image_.size(), gallery_->size() * GetParam());

    // Images are found by the low 16 bits of their number; an unknown one leaves none.
    Kestrin::UI::AdvancedButton probe;
    EXPECT_TRUE(probe.LoadImage(0x10000 + 513));
    EXPECT_FALSE(probe.LoadImage(12345));
    EXPECT_FALSE(probe.Image().IsLoaded());
}

INSTANTIATE_TEST_SUITE_P(Scales, GalleryRenderTest, ::testing::Values(1.0, 1.5),
                         [](const auto& info) { return info.param == 1.0 ? "Scale1" : "Scale1_5"; });

}  // namespace
