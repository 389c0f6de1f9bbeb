// The ground of the page tests: a scripted service on a pipe of the test's own, the
// connector, the bridge and the context with the real resource library (its texts and
// images), in a private VELNOR_ROOT; and the offscreen rendering of a window into an image
// and into the screenshots under docs/screenshots/gui/.
#pragma once

#include <QImage>
#include <QString>

#include <memory>
#include <string>

#include "gui/gui_context.h"
#include "ui/testing/offscreen_app.h"
#include "ui/testing/scripted_service.h"

class QWidget;

namespace page_testing {

// The service's system information as a test scripts it.
struct InfoScript {
    int32_t program_version = 4100;
    int32_t database_version = 77;
    int64_t database_date = 1765584000;  // 13.12.2025 00:00:00 UTC
    int64_t update_date = 1765584000;
    bool computer = true, web = true, mail = true;
    bool notifications_disabled = false;
};
SerializedObject SystemInfo(const InfoScript& script);

class PageBench {
  public:
    // pipe: a name unique to the test program (a suffix of the service's pipe name).
    explicit PageBench(const std::u16string& pipe);
    ~PageBench();

    ui_testing::ScriptedService& Service() { return *service_; }
    Velnor::Gui::GuiContext& Context() { return *context_; }
    Kestrin::UI::ServiceEventBridge& Bridge() { return *bridge_; }

    // Starts the connection and waits until the context took the system information.
    bool Connect();

  private:
    ui_testing::ScopedRoot root_;
    std::unique_ptr<ui_testing::ScriptedService> service_;
    std::unique_ptr<ServiceConnector> connector_;
    std::unique_ptr<Kestrin::UI::ServiceEventBridge> bridge_;
    std::unique_ptr<Velnor::Gui::GuiContext> context_;
    int infos_ = 0;
};

// The widget as it is painted, children included, at device pixel ratio 1.
QImage Render(QWidget* widget);
// Writes the image to <folder>/<name>.png: the folder VELNOR_GUI_SCREENSHOTS names, else
// screenshots/gui beside the test program.
bool SaveScreenshot(const QImage& image, const QString& name);
// The colour at the point as 0xAARRGGBB.
uint32_t ColourAt(const QImage& image, int x, int y);

}  // namespace page_testing
