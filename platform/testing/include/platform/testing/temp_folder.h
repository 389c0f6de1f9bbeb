// A fresh folder for one test (under $TMPDIR or /tmp), removed with everything in it when the test ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::u16string WidePath() const;
    // The native path of name inside the folder.
    std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }
    std::u16string WideJoin(std::string_view name) const;
    // Writes bytes to name (creating folders on the way) and returns its path.
    std::string WriteFile(std::string_view name, std::string_view bytes) const;

  private:
    std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Output of a shell command (for the system's md5sum and sha256sum as oracles).
std::string RunCommand(const std::string& command);

}  // namespace testing_support
