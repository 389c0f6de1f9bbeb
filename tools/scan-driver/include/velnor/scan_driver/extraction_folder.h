// The scan driver's own folder for the engine's archive extraction: a fresh private folder
// (mkdtemp, 0700) under $TMPDIR or /tmp, named to the engine before it is loaded, and
// removed with everything in it when the driver ends, also when a signal ends it.
//
// A run given a data folder (VELNOR_ROOT) or an extraction root of its own
// (VELNOR_SCAN_TEMP, an absolute path) makes none: the engine's own choice holds there. A
// VELNOR_SCAN_TEMP the engine would not take (empty, relative) is replaced by the private
// folder: the engine would otherwise fall back to the machine's data folder, and make it
// where no suite is installed.
//
// Threading: make it on the main thread before any other thread starts (it sets an
// environment variable and the process's signal mask, which threads made later inherit).
#pragma once

#include <string>

namespace Velnor::ScanDriver {

class ExtractionFolder {
  public:
    // Makes the folder when one is needed; throws std::runtime_error when it cannot.
    ExtractionFolder();
    ~ExtractionFolder();
    ExtractionFolder(const ExtractionFolder&) = delete;
    ExtractionFolder& operator=(const ExtractionFolder&) = delete;

    // The folder made, or empty when none was needed.
    const std::string& Path() const noexcept { return path_; }

  private:
    std::string path_;
};

}  // namespace Velnor::ScanDriver
