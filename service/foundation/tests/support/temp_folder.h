// A fresh folder under /tmp for one test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace fs_test {

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace fs_test
