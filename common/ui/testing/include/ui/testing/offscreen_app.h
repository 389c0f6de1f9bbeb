// The application object of a widget test: made once per test program on Qt's offscreen
// platform (set here, so the test needs nothing from its environment), and a wait that
// keeps the event loop running while it polls its condition.
#pragma once

#include <QApplication>

#include <chrono>
#include <functional>
#include <thread>

#include "ui/testing/scripted_service.h"

namespace ui_testing {

// Links the leak checker's suppressions into the test program (fontconfig keeps a few
// blocks of its configuration until the process ends).
void KeepLeakSuppressions();

inline QApplication& OffscreenApp() {
    KeepLeakSuppressions();
    static int argc = 1;
    static char name[] = "velnor-ui-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop until the condition holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds within = std::chrono::seconds(20)) {
    OffscreenApp();
    return Eventually(condition, within, [] {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
}

}  // namespace ui_testing
