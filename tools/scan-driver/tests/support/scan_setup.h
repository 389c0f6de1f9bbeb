// Shared pieces of the driver tests: a private folder with signature sets made by the
// suite's generator from hash lists, fixture files, and a small PE image.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/testing/digests.h"

namespace Velnor::ScanDriver::Testing {

class ScanFolder {
  public:
    ScanFolder();
    ~ScanFolder();
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path Db() const { return path_ / "db"; }
    // Runs the generator for gms, gbs and pes over the given hash lists.
    void MakeSets(std::string_view gms, std::string_view gbs = {}, std::string_view pes = {});
    std::filesystem::path Put(const std::string& name, std::string_view bytes) const;

  private:
    std::filesystem::path path_;
};

// Runs command through the shell; its standard output, and its exit status in *status.
std::string RunCommand(const std::string& command, int* status = nullptr);

using testing_support::Md5Hex;

// The 68-byte anti-malware test file.
std::string EicarTestFile();

// A small PE32 program with one section; *sectionBytes gets the bytes a section hash
// covers (the smaller of its raw and virtual sizes).
std::string SmallPe(std::string* sectionBytes = nullptr);

}  // namespace Velnor::ScanDriver::Testing
