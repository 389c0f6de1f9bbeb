// FAT32 images for the reader's tests, made by mkfs.fat and filled by the mtools, whose
// mshowfat and fsck.fat serve as the oracles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"

namespace fat_test {

// One image in a temporary folder of its own, removed with the object.
class FatImage {
  public:
    // Makes a 34 MB FAT32 image (512-byte sectors, one sector per cluster) holding:
    //   /Program Files/A long file name.txt, /Program Files/Sub dir/,
    //   /README.TXT (5000 bytes), /NOEXT, /Many/ with 40 long-named files.
    FatImage();

    const std::string& Path() const { return image_; }
    std::vector<uint8_t> Bytes() const;
    // The first cluster mshowfat reports for an mtools path ("::/README.TXT"); 0 if none.
    uint32_t ShowFatFirstCluster(const std::string& mtoolsPath) const;
    // Runs a shell command with the mtools environment; returns its exit status.
    int Run(const std::string& command) const;
    // fsck.fat -n over the image: true when it reports nothing to fix.
    bool FsckClean(std::string* output = nullptr) const;

    static constexpr int kManyFiles = 40;
    static std::string ManyName(int i);

  private:
    testing_support::TempFolder folder_;
    std::string image_;
};

}  // namespace fat_test
