// The leak checker of the sanitizer builds reads this list from the program. Fontconfig,
// which Qt uses to find fonts, keeps a few blocks of its configuration until the process
// ends; they are not the test's leaks.
// Declared in ui/testing/offscreen_app.h, which needs Qt; this file does not.

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace ui_testing {

void KeepLeakSuppressions() {}

}  // namespace ui_testing
