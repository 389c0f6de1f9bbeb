#!/usr/bin/env bash
# Renders the desktop programs' screenshots again into docs/screenshots/ from the tests that
# draw them (offscreen), using the build of the given preset (default asan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-asan}
cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
export QT_QPA_PLATFORM=offscreen
export VELNOR_GUI_SCREENSHOTS=$PWD/docs/screenshots/gui
export VELNOR_TRAY_SCREENSHOTS=$PWD/docs
mkdir -p "$VELNOR_GUI_SCREENSHOTS"
ctest --preset "$preset" -R 'Screens|Screenshots|MainWindowTest|UpdatePage|TrayTest.WindowsDrawTheirHeaders|SettingsTest.WhileTheServiceIsAway' \
  --output-on-failure
